// A client of the instance interface (sdk4200.h): an instance of the core
// and what the interface adds to it: events told by kind, with the request
// they belong to and their text also in UTF-8, handed to the host's
// callback or queued for it to pull.
//
// Lifetime: the host holds the client from sdk4200_open to sdk4200_close;
// each thread of the library that runs for it holds it too (HostState's
// owner), so that a close that gave up waiting for a thread stuck in the
// host's callback frees nothing under it: the last holder frees it.
#ifndef SDK4200_API_INSTANCE_CLIENT_H
#define SDK4200_API_INSTANCE_CLIENT_H

#include <atomic>
#include <memory>
#include <vector>

#include "api/event_queue.h"
#include "api/instance.h"
#include "api/request_ledger.h"
#include "sdk4200.h"

struct sdk4200_client {
  explicit sdk4200_client(const sdk4200_options& options);
  sdk4200_client(const sdk4200_client&) = delete;
  sdk4200_client& operator=(const sdk4200_client&) = delete;

  // Receives each message of the instance, under its delivery lock.
  static void tap(void* context, const DeliveredMessage& message);
  // Before each message that may be held back, outside the delivery lock.
  static void awaitRoom(void* context, const std::atomic<bool>* veto);

  Instance inst;
  const sdk4200_event_fn onEvent;  // null: the pull form
  void* const eventContext;
  std::unique_ptr<EventQueue> queue;  // the pull form's
  RequestLedger ledger;
  std::shared_ptr<sdk4200_client> self;  // the host's hold, from open to close
  std::vector<char> utf8;                // the callback form's UTF-8 text; under the delivery lock
};

// The request the calling thread's dictionary listing belongs to: the
// listing's entries are delivered on that thread.
extern thread_local int64_t t_dictionaryQuery;

#endif  // SDK4200_API_INSTANCE_CLIENT_H
