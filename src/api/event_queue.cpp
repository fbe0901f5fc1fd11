#include "api/event_queue.h"

#include <cstring>
#include <new>

namespace {

// A held-back push tests its conditions this often while the queue is full.
constexpr uint32_t kRoomSliceMs = 50;

}  // namespace

bool EventQueue::awaitRoom(const std::atomic<bool>* veto) {
  lock_.lock();
  // As long as the host takes nothing: the link's own flow control holds
  // the platform back meanwhile, and a close (veto, stop) ends the wait.
  while (!stopped_ && pendingData_ >= dataLimit_) {
    lock_.unlock();
    if (veto && veto->load()) return false;
    room_.wait(kRoomSliceMs);
    lock_.lock();
  }
  bool room = !stopped_;
  lock_.unlock();
  return room;
}

bool EventQueue::push(const Head& head, const char* gbk, int32_t length, bool heldBack) {
  if (length < 0) return false;
  lock_.lock();
  bool queued = false;
  bool wasEmpty = false;
  if (!stopped_) {
    try {
      size_t at = pendingText_.size();
      size_t n = static_cast<size_t>(length);
      pendingText_.resize(at + n + 1 + 3 * n + 1);
      if (n) std::memcpy(&pendingText_[at], gbk, n);
      pendingText_[at + n] = '\0';
      int32_t utf8 = plat::gbkToUtf8(gbk, length, &pendingText_[at + n + 1]);
      pendingText_.resize(at + n + 1 + static_cast<size_t>(utf8) + 1);
      pending_.push_back(Item{head, at, length, utf8, heldBack});
      if (heldBack) ++pendingData_;
      queued = true;
      // A take waits only once it has found the queue empty.
      wasEmpty = pending_.size() == 1;
    } catch (const std::bad_alloc&) {
      // Dropped whole; the host sees the gap in the log's "not delivered".
    }
  }
  lock_.unlock();
  if (wasEmpty) available_.signal();
  return queued;
}

int32_t EventQueue::take(sdk4200_event* out, int32_t max, int32_t timeoutMs) {
  plat::LockGuard taking(takeLock_);
  if (next_ == taken_.size()) {
    // All handed out: what the last take gave may be reused now.
    taken_.clear();
    takenText_.clear();
    next_ = 0;
    uint64_t deadline = timeoutMs < 0 ? 0 : plat::monotonicMs() + static_cast<uint64_t>(timeoutMs);
    plat::LockGuard guard(lock_);
    while (pending_.empty() && !stopped_ && !woken_) {
      uint64_t now = plat::monotonicMs();
      if (timeoutMs >= 0 && now >= deadline) break;
      uint64_t left = timeoutMs < 0 ? 1000 : deadline - now;
      lock_.unlock();
      available_.wait(static_cast<uint32_t>(left < 1000 ? left : 1000));
      lock_.lock();
    }
    woken_ = false;
    taken_.swap(pending_);
    takenText_.swap(pendingText_);
  } else if (taken_.size() - next_ < static_cast<size_t>(max)) {
    // What the last take left is fewer than asked for: what has been queued
    // since goes behind it, so that a short batch always means an emptied
    // queue. The texts of this batch are pointed at only after the copy.
    plat::LockGuard guard(lock_);
    if (!pending_.empty()) {
      try {
        size_t base = takenText_.size();
        takenText_.insert(takenText_.end(), pendingText_.begin(), pendingText_.end());
        for (Item it : pending_) {
          it.text += base;
          taken_.push_back(it);
        }
        pending_.clear();
        pendingText_.clear();
      } catch (const std::bad_alloc&) {
        // Stays queued for a later take.
      }
    }
  }
  size_t left = taken_.size() - next_;
  size_t k = left < static_cast<size_t>(max) ? left : static_cast<size_t>(max);
  if (k == 0) return 0;
  uint32_t data = 0;
  for (size_t i = 0; i < k; ++i) {
    const Item& it = taken_[next_ + i];
    const char* text = &takenText_[it.text];
    out[i] = sdk4200_event{it.head.kind, it.head.form, it.head.requestId, it.head.reason,
                           text,         it.gbkLength, it.utf8Length,     text + it.gbkLength + 1};
    if (it.heldBack) ++data;
  }
  next_ += k;
  {
    plat::LockGuard guard(lock_);
    woken_ = false;
    pendingData_ -= data < pendingData_ ? data : pendingData_;
  }
  if (data) room_.signal();
  return static_cast<int32_t>(k);
}

void EventQueue::wake() {
  {
    plat::LockGuard guard(lock_);
    woken_ = true;
  }
  available_.signal();
}

void EventQueue::stop() {
  {
    plat::LockGuard guard(lock_);
    stopped_ = true;
  }
  available_.signal();
  room_.signal();
}
