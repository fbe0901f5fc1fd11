// The table of replaceable calls, filled with the real functions. It is
// written once, at compile time (constant initialisation), so that it is
// complete before any constructor of the library runs.
#include <new>

#include "platform/platform.h"

namespace plat {

namespace {

void* allocateBytes(std::size_t bytes) { return ::operator new(bytes, std::nothrow); }
void releaseBytes(void* block) { ::operator delete(block); }

}  // namespace

constexpr SystemCalls kRealSystemCalls = {
    allocateBytes, releaseBytes, startThread,  tcpSocket, setNonBlocking, setReceiveBuffer, connectStart,
    waitConnected, waitReadable, waitWritable, recvSome,  sendSome,       shutdownBoth,     closeSocket,
};

SystemCalls g_systemCalls = kRealSystemCalls;

}  // namespace plat
