// One client of the library and everything it owns: the host's state with
// its delivery lock, the lifecycle lock, the connection (its links and its
// dictionary) and the supervisor's bookkeeping. The thirteen exports drive
// the default instance. Instances share nothing but the log file and the
// platform layer: each has its own link, threads and locks.
//
// Prefix legend, as in the Win32 names this code follows: sz a NUL-terminated
// text, n a number, b a flag, h a handle, g_ a global.
#ifndef SDK4200_API_INSTANCE_H
#define SDK4200_API_INSTANCE_H

#include <atomic>
#include <cstdint>

#include "host/host_state.h"
#include "platform/platform.h"
#include "transport/client.h"
#include "transport/lifecycle_lock.h"

struct Instance {
  Instance() : client(lifecycle, host) {}
  // Only once uninit has returned and no thread of the library uses it.
  ~Instance() { plat::sys().release(host.messageBuffer.exchange(nullptr)); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Declared in the order they are needed: the client is given the two
  // before it.
  HostState host;
  LifecycleLock lifecycle;
  CSocketClt client;

  std::atomic<int32_t> autoReconnect{0};
  // Supervisors started and not yet ended. Counted up by init before the
  // thread exists, so that an uninit in the start-up window still waits.
  std::atomic<int32_t> supervisorsRunning{0};
  // Counts inits; a supervisor runs only while the count is the one it was
  // started with, so a late one never runs beside a newer one.
  std::atomic<uint32_t> initGeneration{0};
  // Non-zero while an uninit or a disconnect is under way: a connect waiting
  // for its socket gives up at once, so that neither waits out its time-out.
  std::atomic<int32_t> connectAborts{0};
  // Whether init started the network (Winsock), so that uninit stops only
  // what it started.
  std::atomic<bool> networkStarted{false};

  plat::Event passWake;         // ends a supervisor's pass period once its init has ended
  plat::Event supervisorEnded;  // tells an uninit that a supervisor has ended
};

// The default instance. Never destroyed: a thread of the library may still
// use it while the process ends (the unload gives back what it holds on
// the heap once no thread of ours is left).
Instance& defaultInstance();

#endif  // SDK4200_API_INSTANCE_H
