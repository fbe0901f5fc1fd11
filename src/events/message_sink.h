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
  // A "system" message.
  virtual void system(int status) = 0;
  // The collected bytes of a whole answer, to be handed over unchanged.
  virtual void answer(const char* bytes, int32_t length) = 0;
  // The platform refused an operate request of this packet type: by
  // default the "system" message of status -1, which is all the text says.
  virtual void refusal(int32_t type) {
    (void)type;
    system(-1);
  }
  // A whole answer to a request of this packet type: by default answer().
  virtual void typedAnswer(int32_t type, const char* bytes, int32_t length) {
    (void)type;
    answer(bytes, length);
  }
};

#endif  // SDK4200_EVENTS_MESSAGE_SINK_H
