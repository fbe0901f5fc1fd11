// The ids of an instance-interface client's requests, and which request
// each answer and refusal belongs to. The platform names no request in what
// it sends back: answers come in the order of the requests of their type,
// and a refusal repeats only the type of the operate it refuses, so it is
// taken as the latest operate of that type sent within kRefusalWindowMs.
#ifndef SDK4200_API_REQUEST_LEDGER_H
#define SDK4200_API_REQUEST_LEDGER_H

#include <cstdint>

#include "platform/platform.h"

class RequestLedger {
 public:
  static constexpr uint64_t kRefusalWindowMs = 2000;

  // What a request waits for.
  enum class Awaits { MachineList, AreaInfo, Nothing };

  // A new id, registered before its packet leaves (an answer may come
  // before the send returns). operateType: the packet type of an operate.
  int64_t issue(Awaits awaits, int32_t operateType);
  // The packet did not leave: nothing will answer it.
  void withdraw(int64_t id);

  int64_t answered(Awaits awaits);
  int64_t refused(int32_t operateType, uint64_t nowMs);
  // The link ended: no answer to an earlier request will come.
  void linkEnded();

 private:
  static constexpr int kPendingAnswers = 64;  // per type; older ones are taken as lost
  static constexpr int kOperateTypes = 8;
  struct Pending {
    int64_t id[kPendingAnswers];
    int head = 0;
    int count = 0;
  };
  struct LastOperate {
    int32_t type = 0;
    int64_t id = 0;
    uint64_t sentMs = 0;
  };
  Pending& pendingOf(Awaits awaits) { return awaits == Awaits::AreaInfo ? areaInfo_ : machineList_; }

  plat::Lock lock_;
  int64_t next_ = 1;
  Pending machineList_;
  Pending areaInfo_;
  LastOperate operates_[kOperateTypes];
};

#endif  // SDK4200_API_REQUEST_LEDGER_H
