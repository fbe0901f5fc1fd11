#include "host/delivery.h"

#include <cstring>
#include <new>

#include "platform/platform.h"

namespace {

// How deeply this thread is nested in deliveries, in all and of which
// client (a callback that calls an export that delivers again, perhaps of
// another client). A few clients deep is plenty; deeper ones share the
// last slot, which only makes a close there wait less.
constexpr int kNestedClients = 8;
struct Nesting {
  const HostState* host;
  int depth;
};
thread_local Nesting t_nesting[kNestedClients];
thread_local int t_deliveryDepth = 0;

Nesting& nestingOf(const HostState* host) {
  for (Nesting& n : t_nesting)
    if (n.host == host) return n;
  for (Nesting& n : t_nesting)
    if (n.depth == 0) {
      n.host = host;
      return n;
    }
  return t_nesting[kNestedClients - 1];
}

class DeliveryScope {
 public:
  explicit DeliveryScope(HostState& host) : host_(host), nesting_(nullptr) {
    host_.deliveryLock.lock();
    nesting_ = &nestingOf(&host_);
    ++nesting_->depth;
    ++t_deliveryDepth;
  }
  ~DeliveryScope() {
    --t_deliveryDepth;
    --nesting_->depth;
    host_.deliveryLock.unlock();
  }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;

 private:
  HostState& host_;
  Nesting* nesting_;
};

// Who takes a message: the host's callback, or else a tap.
struct Receiver {
  MessageCallback callback;
  MessageTap tap;
  void* tapContext;
  explicit operator bool() const { return callback || tap; }
  void take(const DeliveredMessage& m) const {
    if (callback)
      callback(m.text, m.length);
    else
      tap(tapContext, m);
  }
};

// The receiver, or none when the message is to be dropped.
Receiver admit(HostState& host, DeliveryRule rule, DeliveryVeto veto) {
  Receiver none{nullptr, nullptr, nullptr};
  Receiver r{host.callback.load(), nullptr, nullptr};
  if (!r.callback) {
    r.tap = host.tap.load();
    r.tapContext = host.tapContext;
  }
  if (!r) return none;
  if (rule == DeliveryRule::WhileInitialised && host.initialised.load() == 0) return none;
  if (veto && veto->load()) return none;
  return r;
}

struct SystemCtx {
  int status;
};

int32_t formatSystemCtx(char* out, int form, const void* ctx) {
  return formatSystemMessage(out, form, static_cast<const SystemCtx*>(ctx)->status);
}

void deliver(HostState& host, DeliveryRule rule, DeliveryVeto veto, DeliveredMessage& m, FormatFn format,
             const void* ctx) {
  DeliveryScope scope(host);
  Receiver r = admit(host, rule, veto);
  char* shared = host.messageBuffer.load();
  if (!r || !shared) return;
  // A delivery nested inside the host's callback writes its own buffer, so
  // that the text the outer callback is still reading stays intact.
  char nested[kMaxFormattedMessage];
  char* out = t_deliveryDepth > 1 ? nested : shared;
  m.form = host.exportType.load();
  m.length = format(out, m.form, ctx);
  m.text = out;
  r.take(m);
}

}  // namespace

void deliverFormatted(HostState& host, DeliveryRule rule, DeliveryVeto veto, MessageKind kind,
                      FormatFn format, const void* ctx) {
  DeliveredMessage m{kind, 0, 0, nullptr, nullptr, 0, veto};
  deliver(host, rule, veto, m, format, ctx);
}

void deliverSystem(HostState& host, DeliveryRule rule, DeliveryVeto veto, int status, const char* reason,
                   int32_t packetType) {
  SystemCtx ctx{status};
  MessageKind kind = status == 1   ? MessageKind::LinkUp
                     : status == 0 ? MessageKind::LinkDown
                                   : MessageKind::Refusal;
  DeliveredMessage m{kind,       0,   0, nullptr, status == 0 ? (reason ? reason : "closed") : nullptr,
                     packetType, veto};
  deliver(host, rule, veto, m, formatSystemCtx, &ctx);
}

void deliverAnswer(HostState& host, DeliveryVeto veto, MessageKind kind, const char* bytes, int32_t length) {
  DeliveryScope scope(host);
  Receiver r = admit(host, DeliveryRule::WhileInitialised, veto);
  char* out = host.messageBuffer.load();
  if (!r || !out || length < 0 || static_cast<uint32_t>(length) >= kMessageBufferSize) return;
  if (length > 0) std::memcpy(out, bytes, static_cast<size_t>(length));
  out[length] = '\0';
  r.take(DeliveredMessage{kind, host.exportType.load(), length, out, nullptr, 0, veto});
}

void deliverConnectFailed(HostState& host, const char* reason) {
  DeliveryScope scope(host);
  Receiver r = admit(host, DeliveryRule::WhileInitialised, nullptr);
  if (!r.tap || r.callback) return;
  r.take(DeliveredMessage{MessageKind::ConnectFailed, host.exportType.load(), 0, "", reason, 0, nullptr});
}

void awaitRoomForHeldBack(HostState& host, DeliveryVeto veto) {
  if (host.callback.load()) return;
  TapRoomWait wait = host.tapRoomWait.load();
  if (wait) wait(host.tapContext, veto);
}

bool deliveryAdmitted(HostState& host, DeliveryRule rule) {
  return static_cast<bool>(admit(host, rule, nullptr));
}

bool inHostCallback(const HostState& host) {
  for (const Nesting& n : t_nesting)
    if (n.host == &host && n.depth > 0) return true;
  return false;
}

bool withDeliveryLock(HostState& host, uint32_t timeoutMs, void (*fn)(void*), void* arg) {
  uint64_t deadline = plat::monotonicMs() + timeoutMs;
  while (!host.deliveryLock.tryLock()) {
    if (plat::monotonicMs() >= deadline) return false;
    plat::sleepMs(2);
  }
  fn(arg);
  host.deliveryLock.unlock();
  return true;
}

void runUnderDeliveryLock(HostState& host, void (*fn)(void*), void* arg) {
  host.deliveryLock.lock();
  fn(arg);
  host.deliveryLock.unlock();
}

bool drainDeliveries(HostState& host, uint32_t timeoutMs) {
  return withDeliveryLock(
      host, timeoutMs, [](void*) {}, nullptr);
}
