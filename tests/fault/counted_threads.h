// The library's threads, counted while they run, for the fault tests: the
// table of replaceable calls may be written only while none runs, and a test
// that ends must know that none is left behind.
#ifndef SDK4200_TESTS_FAULT_COUNTED_THREADS_H
#define SDK4200_TESTS_FAULT_COUNTED_THREADS_H

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

namespace fault {

// How many threads started through startCountedThread have not yet
// returned from their function.
std::atomic<int>& liveThreads();

// The real thread start, counting the thread in liveThreads() until its
// function returns. Fit for the table's startThread entry.
bool startCountedThread(plat::ThreadFn fn, void* arg, const char* name, int32_t* threadNumber);

// Waits up to timeoutMs for liveThreads() to reach 0; true when it did.
bool waitForNoThreads(int timeoutMs);

}  // namespace fault

#endif  // SDK4200_TESTS_FAULT_COUNTED_THREADS_H
