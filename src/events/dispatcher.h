// The packet dispatcher: decodes each record of a link by its type, keeps
// the CID dictionary up to date, collects the answers to the list requests
// and hands every resulting message to a sink. It does no I/O and starts no
// thread, so that it can be driven with records straight from bytes.
//
// Locks: only the dictionary's, inside its calls; whatever the sink takes.
#ifndef SDK4200_EVENTS_DISPATCHER_H
#define SDK4200_EVENTS_DISPATCHER_H

#include <atomic>
#include <cstdint>

#include "events/cid_dictionary.h"
#include "events/message_sink.h"
#include "log/log_target.h"
#include "protocol/wire.h"

constexpr int32_t ANSWER_LIMIT = 0x400000;  // the most one answer may collect: 4 MiB

class Dispatcher {
 public:
  // The dictionary is read and written only while linkUp (the client's
  // bConnected) is 1. Each answer buffer has room for ANSWER_LIMIT bytes.
  // All of them outlive the dispatcher. Its lines go to log.
  Dispatcher(CidDictionary& dictionary, const std::atomic<int32_t>& linkUp, MessageSink& sink,
             char* machineListBuffer, char* areaInfoBuffer, LogTarget& log = processLog());

  // One record as the receive side queued it; chunkLength is the length the
  // FIFO held for it (logged).
  void dispatch(const EventRecord& record, int32_t chunkLength);

 private:
  // One answer being collected from its chunks.
  struct Answer {
    char* buffer;
    int32_t length;
    // It outgrew ANSWER_LIMIT: the rest is dropped and so is the whole at
    // its end, so that the host never receives a text with a piece missing.
    bool overlong;
  };

  void storeCidRecord(const EventRecord& record);
  void deliverAlarms(const EventRecord& record);
  void deliverMachineStatus(const EventRecord& record);
  void collectAnswer(const EventRecord& record, Answer& answer);

  CidDictionary& dictionary_;
  const std::atomic<int32_t>& linkUp_;
  MessageSink& sink_;
  LogTarget& log_;
  Answer machineList_;
  Answer areaInfo_;
  CidRecord working_;     // the record whose fields the current alarm entry prints
  char cidCodeText_[64];  // the code of the current alarm entry
};

#endif  // SDK4200_EVENTS_DISPATCHER_H
