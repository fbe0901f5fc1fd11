#include "api/request_ledger.h"

#include <initializer_list>

int64_t RequestLedger::issue(Awaits awaits, int32_t operateType) {
  plat::LockGuard guard(lock_);
  int64_t id = next_++;
  if (awaits != Awaits::Nothing) {
    Pending& p = pendingOf(awaits);
    if (p.count == kPendingAnswers) {  // the oldest has waited through 64 later ones: lost
      p.head = (p.head + 1) % kPendingAnswers;
      --p.count;
    }
    p.id[(p.head + p.count) % kPendingAnswers] = id;
    ++p.count;
  }
  if (operateType != 0) {
    LastOperate* slot = &operates_[0];
    for (LastOperate& o : operates_) {
      if (o.type == operateType || o.type == 0) {
        slot = &o;
        break;
      }
    }
    *slot = LastOperate{operateType, id, plat::monotonicMs()};
  }
  return id;
}

void RequestLedger::withdraw(int64_t id) {
  plat::LockGuard guard(lock_);
  for (Pending* p : {&machineList_, &areaInfo_}) {
    for (int i = 0; i < p->count; ++i) {
      if (p->id[(p->head + i) % kPendingAnswers] != id) continue;
      for (int j = i; j + 1 < p->count; ++j)
        p->id[(p->head + j) % kPendingAnswers] = p->id[(p->head + j + 1) % kPendingAnswers];
      --p->count;
      return;
    }
  }
  for (LastOperate& o : operates_)
    if (o.id == id) o.id = 0;
}

int64_t RequestLedger::answered(Awaits awaits) {
  plat::LockGuard guard(lock_);
  Pending& p = pendingOf(awaits);
  if (p.count == 0) return 0;
  int64_t id = p.id[p.head];
  p.head = (p.head + 1) % kPendingAnswers;
  --p.count;
  return id;
}

int64_t RequestLedger::refused(int32_t operateType, uint64_t nowMs) {
  plat::LockGuard guard(lock_);
  for (LastOperate& o : operates_) {
    if (o.type != operateType || o.id == 0) continue;
    int64_t id = nowMs - o.sentMs <= kRefusalWindowMs ? o.id : 0;
    o.id = 0;  // one refusal per request
    return id;
  }
  return 0;
}

void RequestLedger::linkEnded() {
  plat::LockGuard guard(lock_);
  machineList_.count = 0;
  areaInfo_.count = 0;
  for (LastOperate& o : operates_) o.id = 0;
}
