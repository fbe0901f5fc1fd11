// The lock that orders init, uninit, connect, disconnect and the
// supervisor's close and reconnect, one at a time. Re-entrant. It is never
// held across the host's callback, and never across a wait longer than its
// holder's own bound: a connect waits for its socket under it in slices,
// and a supervisor's attempt gives way as soon as a host's call waits for it.
#ifndef SDK4200_TRANSPORT_LIFECYCLE_LOCK_H
#define SDK4200_TRANSPORT_LIFECYCLE_LOCK_H

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

class LifecycleLock {
 public:
  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }
  // Host calls (init, uninit, connect, disconnect) waiting for the lock now.
  int32_t hostCallsWaiting() const { return hostCallsWaiting_.load(); }

 private:
  friend class LifecycleTurn;
  plat::Lock lock_;
  std::atomic<int32_t> hostCallsWaiting_{0};
};

// Holds the lock; a host's call (init, uninit, connect, disconnect, and a
// close's last step, which may run inside the host's callback) is counted
// as waiting until it has it, so that the supervisor's attempt, which only
// the supervisor makes, can give way.
class LifecycleTurn {
 public:
  enum Caller { Host, Library };
  explicit LifecycleTurn(LifecycleLock& l, Caller caller = Host) : lock_(l) {
    if (caller == Library) {
      lock_.lock();
      return;
    }
    lock_.hostCallsWaiting_.fetch_add(1);
    lock_.lock();
    lock_.hostCallsWaiting_.fetch_sub(1);
  }
  ~LifecycleTurn() { lock_.unlock(); }
  LifecycleTurn(const LifecycleTurn&) = delete;
  LifecycleTurn& operator=(const LifecycleTurn&) = delete;

 private:
  LifecycleLock& lock_;
};

#endif  // SDK4200_TRANSPORT_LIFECYCLE_LOCK_H
