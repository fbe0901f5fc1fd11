// The one way a message reaches the host.
//
// Every producer of a client (the host's own thread in connect, in a close
// inside a callback and in the dictionary query, the supervisor, the
// receive thread, the output thread) formats its text and calls the host's
// callback under that client's delivery lock (HostState), so that no text
// is overwritten while the host reads it and so that the host's callback
// may call back into the library on its own thread.
//
// Lock order: the host's callback, which runs under the delivery lock, may
// take the lifecycle lock; nothing takes the delivery lock under the
// lifecycle lock. Nothing else of the library is ever held across the
// callback.
#ifndef SDK4200_HOST_DELIVERY_H
#define SDK4200_HOST_DELIVERY_H

#include <atomic>
#include <cstdint>

#include "host/host_state.h"
#include "host/messages.h"

// What a producer requires beyond a registered callback.
enum class DeliveryRule {
  CallbackOnly,     // the connected message and the dictionary listing
  WhileInitialised  // messages of the receive and output threads
};

// A producer's own condition, tested under the delivery lock: a link
// whose close has begun sets it, and from then on its threads deliver
// nothing.
using DeliveryVeto = const std::atomic<bool>*;

// Formatter of one message into out (room for kMaxFormattedMessage bytes).
using FormatFn = int32_t (*)(char* out, int form, const void* ctx);

void deliverFormatted(HostState& host, DeliveryRule rule, DeliveryVeto veto, MessageKind kind,
                      FormatFn format, const void* ctx);
// A "system" message: status 1 the link is up, 0 it ended (reason: why),
// -1 the platform refused a request of packetType.
void deliverSystem(HostState& host, DeliveryRule rule, DeliveryVeto veto, int status,
                   const char* reason = nullptr, int32_t packetType = 0);

// Hands over `length` collected answer bytes unchanged (NUL appended).
void deliverAnswer(HostState& host, DeliveryVeto veto, MessageKind kind, const char* bytes, int32_t length);

// Tells a tap (never the callback, which has no such message) that a
// reconnect by the library failed, and why.
void deliverConnectFailed(HostState& host, const char* reason);

// Waits, before a message that may be held back is delivered, until the
// host's tap has room for it (at once without a tap or with a callback).
void awaitRoomForHeldBack(HostState& host, DeliveryVeto veto);

// True when a message of this rule would reach the host now.
bool deliveryAdmitted(HostState& host, DeliveryRule rule);

// True on a thread that is inside this host's callback.
bool inHostCallback(const HostState& host);

// Waits up to timeoutMs until no delivery is under way on another thread.
// With the callback already cleared, none can start afterwards.
bool drainDeliveries(HostState& host, uint32_t timeoutMs);

// Runs fn under the delivery lock, waiting for it as long as it takes. Only
// for a thread that holds no lifecycle lock.
void runUnderDeliveryLock(HostState& host, void (*fn)(void*), void* arg);

// Runs fn under the delivery lock when it can be had within timeoutMs
// (at once on a thread that already holds it).
bool withDeliveryLock(HostState& host, uint32_t timeoutMs, void (*fn)(void*), void* arg);

#endif  // SDK4200_HOST_DELIVERY_H
