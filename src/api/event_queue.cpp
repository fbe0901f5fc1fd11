#include "api/event_queue.h"

#include <cstring>
#include <new>

namespace {

// A held-back push tests its conditions this often while the queue is full.
constexpr uint32_t kRoomSliceMs = 50;

}  // namespace

void EventQueue::awaitRoom(const std::atomic<bool>* veto) {
  lock_.lock();
  // As long as the host takes nothing: the link's own flow control holds
  // the platform back meanwhile, and a close (veto, stop) ends the wait.
  while (!stopped_ && pendingData_ >= dataLimit_) {
    lock_.unlock();
    if (veto && veto->load()) return;
    room_.wait(kRoomSliceMs);
    lock_.lock();
  }
  lock_.unlock();
}

bool EventQueue::push(const Head& head, const char* gbk, int32_t length, bool heldBack) {
  if (length < 0) return false;
  lock_.lock();
  bool queued = false;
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
    } catch (const std::bad_alloc&) {
      // Dropped whole; the host sees the gap in the log's "not delivered".
    }
  }
  lock_.unlock();
  if (queued) available_.signal();
  return queued;
}

int32_t EventQueue::take(sdk4200_event* out, int32_t max, int32_t timeoutMs) {
  uint64_t deadline = timeoutMs < 0 ? 0 : plat::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  plat::LockGuard guard(lock_);
  handed_.clear();
  handedText_.clear();
  while (head_ == pending_.size() && !stopped_ && !woken_) {
    uint64_t now = plat::monotonicMs();
    if (timeoutMs >= 0 && now >= deadline) break;
    uint64_t left = timeoutMs < 0 ? 1000 : deadline - now;
    lock_.unlock();
    available_.wait(static_cast<uint32_t>(left < 1000 ? left : 1000));
    lock_.lock();
  }
  woken_ = false;
  size_t left = pending_.size() - head_;
  size_t k = left < static_cast<size_t>(max) ? left : static_cast<size_t>(max);
  if (k == 0) return 0;
  if (head_ == 0 && k == left) {
    handed_.swap(pending_);  // the whole queue: no copy
    handedText_.swap(pendingText_);
  } else {
    try {
      for (size_t i = 0; i < k; ++i) {
        Item it = pending_[head_ + i];
        size_t size = static_cast<size_t>(it.gbkLength) + 1 + static_cast<size_t>(it.utf8Length) + 1;
        size_t at = handedText_.size();
        handedText_.insert(handedText_.end(), &pendingText_[it.text], &pendingText_[it.text] + size);
        it.text = at;
        handed_.push_back(it);
      }
    } catch (const std::bad_alloc&) {
      handed_.clear();
      handedText_.clear();
      return 0;  // the events stay queued for the next take
    }
    head_ += k;
    compact();
  }
  uint32_t data = 0;
  for (size_t i = 0; i < k; ++i) {
    const Item& it = handed_[i];
    const char* text = &handedText_[it.text];
    out[i] = sdk4200_event{it.head.kind, it.head.form, it.head.requestId, it.head.reason,
                           text,         it.gbkLength, it.utf8Length,     text + it.gbkLength + 1};
    if (it.heldBack) ++data;
  }
  pendingData_ -= data < pendingData_ ? data : pendingData_;
  room_.signal();
  return static_cast<int32_t>(k);
}

// Drops what has been taken once it is most of the queue, so that a queue
// never empty (a host taking small batches) does not grow without end.
void EventQueue::compact() {
  if (head_ == pending_.size()) {
    pending_.clear();
    pendingText_.clear();
    head_ = 0;
    return;
  }
  if (head_ < pending_.size() / 2) return;
  size_t textStart = pending_[head_].text;
  pendingText_.erase(pendingText_.begin(), pendingText_.begin() + static_cast<std::ptrdiff_t>(textStart));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
  for (Item& it : pending_) it.text -= textStart;
  head_ = 0;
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
