#include "host/host_state.h"

#include "host/messages.h"

std::atomic<int32_t> g_initialised{0};
std::atomic<MessageCallback> g_messageCallback{nullptr};
std::atomic<char*> g_messageBuffer{nullptr};
std::atomic<int16_t> g_exportType{EXPORT_JSON};
