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

// The callback to call, or null when the message is to be dropped.
MessageCallback admit(HostState& host, DeliveryRule rule, DeliveryVeto veto) {
  MessageCallback cb = host.callback.load();
  if (!cb) return nullptr;
  if (rule == DeliveryRule::WhileInitialised && host.initialised.load() == 0) return nullptr;
  if (veto && veto->load()) return nullptr;
  return cb;
}

struct SystemCtx {
  int status;
};

int32_t formatSystemCtx(char* out, int form, const void* ctx) {
  return formatSystemMessage(out, form, static_cast<const SystemCtx*>(ctx)->status);
}

}  // namespace

void deliverFormatted(HostState& host, DeliveryRule rule, DeliveryVeto veto, FormatFn format,
                      const void* ctx) {
  DeliveryScope scope(host);
  MessageCallback cb = admit(host, rule, veto);
  char* shared = host.messageBuffer.load();
  if (!cb || !shared) return;
  // A delivery nested inside the host's callback writes its own buffer, so
  // that the text the outer callback is still reading stays intact.
  char nested[kMaxFormattedMessage];
  char* out = t_deliveryDepth > 1 ? nested : shared;
  int32_t length = format(out, host.exportType.load(), ctx);
  cb(out, length);
}

void deliverSystem(HostState& host, DeliveryRule rule, DeliveryVeto veto, int status) {
  SystemCtx ctx{status};
  deliverFormatted(host, rule, veto, formatSystemCtx, &ctx);
}

void deliverAnswer(HostState& host, DeliveryVeto veto, const char* bytes, int32_t length) {
  DeliveryScope scope(host);
  MessageCallback cb = admit(host, DeliveryRule::WhileInitialised, veto);
  char* out = host.messageBuffer.load();
  if (!cb || !out || length < 0 || static_cast<uint32_t>(length) >= kMessageBufferSize) return;
  if (length > 0) std::memcpy(out, bytes, static_cast<size_t>(length));
  out[length] = '\0';
  cb(out, length);
}

bool deliveryAdmitted(HostState& host, DeliveryRule rule) { return admit(host, rule, nullptr) != nullptr; }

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
