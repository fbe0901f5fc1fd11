// What the host has set up and what every delivery reads: whether the
// library is initialised, the host's callback, the shared message buffer
// and the form of the texts. Written by the lifecycle and the requests
// (api), read by the delivery below them and by the link threads.
#ifndef SDK4200_HOST_HOST_STATE_H
#define SDK4200_HOST_HOST_STATE_H

#include <atomic>
#include <cstdint>

#include "SDK4200Client.h"

constexpr uint32_t kMessageBufferSize = 0x800000;  // 8 MiB

extern std::atomic<int32_t> g_initialised;              // 1 between init and uninit
extern std::atomic<MessageCallback> g_messageCallback;  // null: messages are dropped
extern std::atomic<char*> g_messageBuffer;              // from the first init to unload
extern std::atomic<int16_t> g_exportType;               // 1 JSON, 2 XML; kept across uninit and init

#endif  // SDK4200_HOST_HOST_STATE_H
