/*
 * Wraps a thread's function in countedThread, which frees the heap record startCountedThread made,
 * runs the function and then lowers the count that waitForNoThreads polls.
 */
#include "counted_threads.h"

namespace fault {

namespace {

struct ThreadRecord {
  plat::ThreadFn fn;
  void* arg;
};

void countedThread(void* p) {
  ThreadRecord record = *static_cast<ThreadRecord*>(p);
  delete static_cast<ThreadRecord*>(p);
  record.fn(record.arg);
  --liveThreads();
}

}  // namespace

std::atomic<int>& liveThreads() {
  static std::atomic<int> live{0};
  return live;
}

bool startCountedThread(plat::ThreadFn fn, void* arg, const char* name, int32_t* threadNumber) {
  auto* record = new ThreadRecord{fn, arg};
  // Counted before the start, since the new thread may end before startThread returns; a failed
  // start undoes it.
  ++liveThreads();
  if (plat::kRealSystemCalls.startThread(countedThread, record, name, threadNumber)) return true;
  --liveThreads();
  delete record;
  return false;
}

bool waitForNoThreads(int timeoutMs) {
  uint64_t deadline = plat::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  while (liveThreads().load() > 0 && plat::monotonicMs() < deadline) plat::sleepMs(5);
  return liveThreads().load() == 0;
}

}  // namespace fault
