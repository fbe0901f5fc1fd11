// The global client state shared by the exports and the library's threads.
//
// Prefix legend, as in the Win32 names this code follows: sz a NUL-terminated
// text, n a number, b a flag, h a handle, g_ a global.
//
// Flags and counters that cross threads are std::atomic: one side writes,
// the other polls.
#ifndef SDK4200_API_LIFECYCLE_H
#define SDK4200_API_LIFECYCLE_H

#include <atomic>
#include <cstdint>

#include "SDK4200Client.h"
#include "host/host_state.h"
#include "platform/platform.h"
#include "transport/client.h"
#include "transport/lifecycle_lock.h"

extern std::atomic<int32_t> g_autoReconnect;
// Supervisors started and not yet ended. Counted up by init before the thread
// exists, so that an uninit in the start-up window still waits for it.
extern std::atomic<int32_t> g_supervisorsRunning;
// Counts inits; a supervisor runs only while the count is the one it was
// started with, so a late one never runs beside a newer one.
extern std::atomic<uint32_t> g_initGeneration;
// Non-zero while an uninit or a disconnect is under way: a connect waiting
// for its socket gives up at once, so that neither waits out its time-out.
extern std::atomic<int32_t> g_connectAborts;

// Orders init, uninit, connect, disconnect and the supervisor's close and
// reconnect; never held across the host's callback.
extern LifecycleLock g_lifecycleLock;

extern CSocketClt g_client;

// The host's exports, in C++ (the C wrappers in exports.cpp catch everything).
int clientInit(MessageCallback callback, int autoReconnect);
int clientUninit();
int clientConnect(const char* ip, int port, int timeout);
int clientDisconnect();

// A connect on behalf of init number `generation`: wanted while that init
// holds and no uninit or disconnect is under way. The supervisor's
// (byHost false) also gives way to any host call that waits for the
// lifecycle lock.
ConnectAttempt connectAttemptOf(uint32_t generation, bool byHost);

// The unload handling: uninit when initialised, then release the buffer.
// It runs once per load (see s_unloadHandling); called again, as tests do,
// it finds nothing to close or release.
void processDetach();
// The same, from the DLL entry point, after which the static destructor
// that runs it elsewhere does nothing.
void processDetachAtEntryPoint();

// The process is ending with the library still loaded (on Windows: its
// entry point sees process detach at exit). The system has already stopped
// every other thread, perhaps inside one of our locks or the host's
// callback, so the unload handling and the client's destructor leave
// the link, the buffers and the locks to the system.
void processEnding();
extern std::atomic<bool> g_processEnding;

#endif  // SDK4200_API_LIFECYCLE_H
