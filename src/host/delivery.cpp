#include "host/delivery.h"

#include <cstring>
#include <new>

#include "host/host_state.h"
#include "platform/platform.h"

namespace {

// Never destroyed: a delivery may still run while the process ends. Its
// storage is the library's own, so that an unload takes it along.
plat::Lock& deliveryLock() {
  alignas(plat::Lock) static unsigned char storage[sizeof(plat::Lock)];
  static plat::Lock* lock = new (storage) plat::Lock;
  return *lock;
}

// How deeply this thread is nested in deliveries (a callback that calls an
// export that delivers again).
thread_local int t_deliveryDepth = 0;

class DeliveryScope {
 public:
  DeliveryScope() {
    deliveryLock().lock();
    ++t_deliveryDepth;
  }
  ~DeliveryScope() {
    --t_deliveryDepth;
    deliveryLock().unlock();
  }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;
};

// The callback to call, or null when the message is to be dropped.
MessageCallback admit(DeliveryRule rule, DeliveryVeto veto) {
  MessageCallback cb = g_messageCallback.load();
  if (!cb) return nullptr;
  if (rule == DeliveryRule::WhileInitialised && g_initialised.load() == 0) return nullptr;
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

void deliverFormatted(DeliveryRule rule, DeliveryVeto veto, FormatFn format, const void* ctx) {
  DeliveryScope scope;
  MessageCallback cb = admit(rule, veto);
  char* shared = g_messageBuffer;
  if (!cb || !shared) return;
  // A delivery nested inside the host's callback writes its own buffer, so
  // that the text the outer callback is still reading stays intact.
  char nested[kMaxFormattedMessage];
  char* out = t_deliveryDepth > 1 ? nested : shared;
  int32_t length = format(out, g_exportType.load(), ctx);
  cb(out, length);
}

void deliverSystem(DeliveryRule rule, DeliveryVeto veto, int status) {
  SystemCtx ctx{status};
  deliverFormatted(rule, veto, formatSystemCtx, &ctx);
}

void deliverAnswer(DeliveryVeto veto, const char* bytes, int32_t length) {
  DeliveryScope scope;
  MessageCallback cb = admit(DeliveryRule::WhileInitialised, veto);
  char* out = g_messageBuffer;
  if (!cb || !out || length < 0 || static_cast<uint32_t>(length) >= kMessageBufferSize) return;
  if (length > 0) std::memcpy(out, bytes, static_cast<size_t>(length));
  out[length] = '\0';
  cb(out, length);
}

bool deliveryAdmitted(DeliveryRule rule) { return admit(rule, nullptr) != nullptr; }

bool inHostCallback() { return t_deliveryDepth > 0; }

bool withDeliveryLock(uint32_t timeoutMs, void (*fn)(void*), void* arg) {
  uint64_t deadline = plat::monotonicMs() + timeoutMs;
  while (!deliveryLock().tryLock()) {
    if (plat::monotonicMs() >= deadline) return false;
    plat::sleepMs(2);
  }
  fn(arg);
  deliveryLock().unlock();
  return true;
}

void runUnderDeliveryLock(void (*fn)(void*), void* arg) {
  deliveryLock().lock();
  fn(arg);
  deliveryLock().unlock();
}

bool drainDeliveries(uint32_t timeoutMs) {
  return withDeliveryLock(
      timeoutMs, [](void*) {}, nullptr);
}
