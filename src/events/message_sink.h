// Where the dispatcher's messages go: to the host's callback in the
// library (through the delivery of the link that owns the
// dispatcher), to a recorder in tests and the fuzz target.
#ifndef SDK4200_EVENTS_MESSAGE_SINK_H
#define SDK4200_EVENTS_MESSAGE_SINK_H

#include <cstdint>

#include "host/messages.h"

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  // False while the host takes no messages (not initialised, or no
  // callback): a record is then dropped whole, its dictionary entry too.
  virtual bool accepting() = 0;
  virtual void alarm(const AlarmFields& fields) = 0;
  virtual void machineStatus(const MachineFields& fields) = 0;
  // A "system" message; the dispatcher sends -1 for an operate answer.
  virtual void system(int status) = 0;
  // The collected bytes of a whole answer, to be handed over unchanged.
  virtual void answer(const char* bytes, int32_t length) = 0;
};

#endif  // SDK4200_EVENTS_MESSAGE_SINK_H
