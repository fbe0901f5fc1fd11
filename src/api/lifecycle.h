// The lifecycle of an instance (init, uninit, connect, disconnect) and the
// library's unload. The thirteen exports call these on the default
// instance.
#ifndef SDK4200_API_LIFECYCLE_H
#define SDK4200_API_LIFECYCLE_H

#include <atomic>
#include <cstdint>

#include "SDK4200Client.h"
#include "api/instance.h"
#include "transport/client.h"

// The default instance's client, lifecycle lock and counters, by their
// names of old (tests reach them).
extern CSocketClt& g_client;
extern std::atomic<int32_t>& g_supervisorsRunning;
extern std::atomic<int32_t>& g_connectAborts;

int clientInit(Instance& inst, MessageCallback callback, int autoReconnect);
int clientUninit(Instance& inst);
// Uninit for a client that is about to be let go (the instance interface):
// it waits for nothing of other clients. Its own threads keep it while they
// run, and the library's unload waits for every thread of ours.
int clientClose(Instance& inst);
int clientConnect(Instance& inst, const char* ip, int port, int timeout);
int clientDisconnect(Instance& inst);
// clientConnect with the time-out in milliseconds.
int clientConnectWithin(Instance& inst, const char* ip, int port, uint32_t timeoutMs);

// A connect on behalf of init number `generation` of inst: wanted while
// that init holds and no uninit or disconnect is under way. The
// supervisor's (byHost false) also gives way to any host call that waits
// for the instance's lifecycle lock.
ConnectAttempt connectAttemptOf(Instance& inst, uint32_t generation, bool byHost);

// The unload handling: uninit when initialised, then release the buffer.
// It runs once per load (see s_unloadHandling); called again, as tests do,
// it finds nothing to close or release.
void processDetach();
// The same, from the DLL entry point, after which the static destructor
// that runs it elsewhere does nothing.
void processDetachAtEntryPoint();

// The process is ending with the library still loaded (on Windows: its
// entry point sees process detach at exit; on Linux: the exit's mark). Its
// other threads may be gone, perhaps inside one of our locks or the host's
// callback, so the unload handling leaves the link, the buffers and the
// locks to the system.
void processEnding();
extern std::atomic<bool> g_processEnding;

#endif  // SDK4200_API_LIFECYCLE_H
