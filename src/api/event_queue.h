// The events of a client of the pull form, between the library's threads
// that produce them (one at a time, under the client's delivery lock) and
// the host's thread that takes them in batches.
//
// Texts live in the queue's own buffers. A take moves everything queued to
// the taker's side at once (two buffers swapped, nothing copied) and hands
// it out from there, batch by batch, without the producers' lock; a batch
// stays valid until the next take, after which its buffers are reused, so
// that a steady stream costs no allocation once the buffers have grown to
// its size.
#ifndef SDK4200_API_EVENT_QUEUE_H
#define SDK4200_API_EVENT_QUEUE_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "sdk4200.h"

class EventQueue {
 public:
  explicit EventQueue(uint32_t dataLimit) : dataLimit_(dataLimit) {}
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  struct Head {
    int32_t kind;
    int32_t form;
    int64_t requestId;
    const char* reason;  // static text or null
  };

  // Waits while dataLimit of the events that may be held back (alarms,
  // statuses, answers, refusals) are queued, until the host takes some, the
  // queue stops or *veto is set. The one producer of such events (a link's
  // output thread) calls it before each, outside the delivery lock. False
  // when it ended without room (veto, stop).
  bool awaitRoom(const std::atomic<bool>* veto);

  // Queues one event and its GBK text (and so its UTF-8 text); heldBack
  // counts it against dataLimit. Never waits. False when it was not
  // queued (stopped, or out of memory).
  bool push(const Head& head, const char* gbk, int32_t length, bool heldBack);

  // Moves up to max events into out, waiting up to timeoutMs (negative: no
  // limit) for the first; the count, fewer than max only when every queued
  // event has been handed out. Texts stay valid until the next take.
  int32_t take(sdk4200_event* out, int32_t max, int32_t timeoutMs);

  // Ends a take's wait now, or the next take's at once.
  void wake();
  // From now on nothing waits: no push for room, no take for events.
  void stop();

 private:
  struct Item {
    Head head;
    size_t text;  // offset of the GBK text, then the UTF-8 text, in a text buffer
    int32_t gbkLength;
    int32_t utf8Length;
    bool heldBack;  // counts against dataLimit_
  };

  const uint32_t dataLimit_;
  plat::Lock lock_;        // guards the producers' side and the flags below
  plat::Event available_;  // set by a push into an empty queue, wake and stop: a take waits on it
  plat::Event room_;       // set by take and stop: a held-back push waits on it
  std::vector<Item> pending_;
  std::vector<char> pendingText_;
  // Held-back events queued and not yet handed out, on either side.
  uint32_t pendingData_ = 0;
  bool stopped_ = false;
  bool woken_ = false;

  // The taker's side: taken_[next_..] are still to be handed out. Held
  // under takeLock_, which only takes hold, so that two threads that pull
  // at once (which they should not) get events apart, never a torn queue.
  plat::Lock takeLock_;
  std::vector<Item> taken_;
  std::vector<char> takenText_;
  size_t next_ = 0;
};

#endif  // SDK4200_API_EVENT_QUEUE_H
