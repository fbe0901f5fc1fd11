// What one client's host has set up and what every delivery of that client
// reads: whether it is initialised, the host's callback, the message buffer
// and the form of the texts, and the lock that orders its deliveries.
// Written by the lifecycle and the requests (api), read by the delivery
// below them and by the link threads.
#ifndef SDK4200_HOST_HOST_STATE_H
#define SDK4200_HOST_HOST_STATE_H

#include <atomic>
#include <cstdint>

#include "SDK4200Client.h"
#include "host/messages.h"
#include "platform/platform.h"

constexpr uint32_t kMessageBufferSize = 0x800000;  // 8 MiB

struct HostState {
  std::atomic<int32_t> initialised{0};             // 1 between init and uninit
  std::atomic<MessageCallback> callback{nullptr};  // null: messages are dropped
  std::atomic<char*> messageBuffer{nullptr};       // from the first init to unload
  std::atomic<int16_t> exportType{EXPORT_JSON};    // 1 JSON, 2 XML; kept across uninit and init
  // One message at a time, from writing the text to the callback's return.
  // Re-entrant: the callback may call any export on its own thread.
  plat::Lock deliveryLock;
};

#endif  // SDK4200_HOST_HOST_STATE_H
