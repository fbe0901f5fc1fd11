// The lifecycle of an instance and the library's unload.
//
// The default instance is never destroyed (api/instance.cpp); the unload
// handling is the one static object here with a destructor, and gives back
// what the instance holds on the heap once no thread of ours is left.
#include "api/lifecycle.h"

#include <new>

#include "api/supervisor.h"
#include "host/delivery.h"
#include "log/log_file.h"
#include "platform/test_points.h"
#include "transport/client.h"

std::atomic<bool> g_processEnding{false};

CSocketClt& g_client = defaultInstance().client;
std::atomic<int32_t>& g_supervisorsRunning = defaultInstance().supervisorsRunning;
std::atomic<int32_t>& g_connectAborts = defaultInstance().connectAborts;

namespace {

constexpr uint32_t kSupervisorWaitMs = 2100;
constexpr uint32_t kDeliveryDrainMs = 2000;
// After a close, for the threads it closed to return from their last steps.
constexpr uint32_t kThreadEndWaitMs = 500;
// The unload's grace for a thread still inside the host's callback: its
// code must not be unmapped under it.
constexpr uint32_t kUnloadThreadWaitMs = 5000;

// Waits up to ms until at most `keep` of the library's threads run.
bool waitForThreads(int32_t keep, uint32_t ms) {
  uint64_t deadline = plat::monotonicMs() + ms;
  while (plat::threadsRunning() > keep) {
    if (plat::monotonicMs() >= deadline) return false;
    plat::sleepMs(2);
  }
  return true;
}

// A thread that outlives a close (one inside the host's callback, which the
// close gave up waiting for, or the caller itself when it is one of ours)
// will still return into the library's code. The module is then pinned,
// so that an unload the host makes meanwhile does not unmap that code;
// the library stays loaded for the rest of the process. `last`: uninit,
// after which the host may unload; a disconnect leaves the decision to it.
void keepCodeForThreadsLeft(Instance& inst, int32_t others, bool last) {
  // A client with an owner (the instance interface) shares the process's
  // count of threads with other clients, so it cannot tell its own apart:
  // its threads hold it while they run, and the library's unload waits for
  // every thread of ours.
  if (!inst.host.owner.expired()) return;
  // On one of our threads, or inside the host's callback (whose delivery
  // lock the link's threads may be waiting for), the others cannot end
  // before this call returns.
  if (plat::onOwnThread() || inHostCallback(inst.host)) {
    if (last) plat::pinModule();
    return;
  }
  if (!waitForThreads(others, kThreadEndWaitMs)) plat::pinModule();
}

// Set by the DLL entry point once it has run the unload handling.
std::atomic<bool> g_detachedByEntryPoint{false};

// Runs the unload handling when the library is unloaded or the process
// ends, unless the DLL entry point has run it: a second run would repeat
// the bounded waits, under the loader lock, for a thread still in the
// host's callback.
struct UnloadHandling {
  ~UnloadHandling() {
    if (!g_detachedByEntryPoint.load()) processDetach();
  }
} s_unloadHandling;

}  // namespace

// A forked child has the parent's memory but none of its threads, and
// shares its sockets. The first lifecycle call in the child, or its unload,
// forgets the parent's link without a shutdown (which would end the
// parent's connection) and without waiting for threads that are not there.
// True when it forgot an initialised library. No lock is taken: one may
// have been held at the fork.
static bool leftByFork(Instance& inst) {
  if (!plat::forkedChild()) return false;
  bool wasInitialised = inst.host.initialised.load() != 0;
  plat::adoptProcess();
  plat::forgetThreadsAfterFork();
  inst.client.forgetAfterFork();
  inst.host.initialised.store(0);
  inst.host.callback.store(nullptr);
  inst.host.tap.store(nullptr);
  inst.host.tapRoomWait.store(nullptr);
  inst.supervisorsRunning.store(0);
  inst.networkStarted.store(false);
  return wasInitialised;
}

int clientInit(Instance& inst, MessageCallback callback, int autoReconnect) {
  leftByFork(inst);
  LifecycleTurn life(inst.lifecycle);
  if (inst.host.initialised.load() != 0) return 0;
  // A later init reuses the buffer of the first: uninit keeps it.
  if (!inst.host.messageBuffer.load()) {
    auto* buffer = static_cast<char*>(plat::sys().allocate(kMessageBufferSize));
    if (!buffer) return 0;
    inst.host.messageBuffer.store(buffer);
  }
  if (callback) inst.host.callback.store(callback);
  plat::watchProcessExit();
  // Init goes on without the network: every connect then fails, and says why.
  inst.networkStarted.store(plat::netStartup());
  if (!inst.networkStarted.load()) inst.host.log.writeLog(LOG_INFO, "init: the network could not be started");
  inst.autoReconnect.store(autoReconnect);
  uint32_t generation = inst.initGeneration.fetch_add(1) + 1;
  inst.host.initialised.store(1);
  if (!startSupervisor(inst, generation)) {
    // Without its supervisor the library would never notice a silent link.
    inst.host.initialised.store(0);
    inst.host.callback.store(nullptr);
    inst.host.tap.store(nullptr);
    inst.host.tapRoomWait.store(nullptr);
    if (inst.networkStarted.exchange(false)) plat::netCleanup();
    return 0;
  }
  return 1;
}

void processEnding() {
  g_processEnding.store(true);
  defaultInstance().client.leaveToSystem();
}

namespace {

// An uninit under way, an init that has ended, or a newer init: the connect
// of init number `generation` must not bring a link up.
bool initStillCurrent(const void* owner, uint32_t generation) {
  const auto& inst = *static_cast<const Instance*>(owner);
  return inst.host.initialised.load() == 1 && inst.initGeneration.load() == generation &&
         inst.connectAborts.load() == 0;
}

// The supervisor's attempt also gives way to the host: an init, connect,
// disconnect or uninit waiting for the lifecycle lock gets it within one
// slice of the attempt's wait instead of its whole time-out.
bool supervisorAttemptWanted(const void* owner, uint32_t generation) {
  const auto& inst = *static_cast<const Instance*>(owner);
  return initStillCurrent(owner, generation) && inst.lifecycle.hostCallsWaiting() == 0;
}

}  // namespace

ConnectAttempt connectAttemptOf(Instance& inst, uint32_t generation, bool byHost) {
  return ConnectAttempt{byHost ? initStillCurrent : supervisorAttemptWanted, &inst, generation, byHost};
}

namespace {

// stopNetwork false: the unload under the Windows loader lock, where
// WSACleanup must not run (it may unload Winsock's provider DLLs). Winsock
// then stays started for the process, which ends its use with the process.
int uninitialise(Instance& inst, bool stopNetwork) {
  inst.connectAborts.fetch_add(1);
  std::shared_ptr<CLink> link;
  {
    LifecycleTurn life(inst.lifecycle);
    if (inst.host.initialised.load() == 0) {
      inst.connectAborts.fetch_sub(1);
      return 0;
    }
    inst.host.initialised.store(0);
    wakeSupervisors(inst);
    inst.host.callback.store(nullptr);  // the close below reports nothing
    inst.host.tap.store(nullptr);
    inst.host.tapRoomWait.store(nullptr);
    plat::testPoint(plat::TestPoint::UninitBeforeClose);
    link = inst.client.detachLink("uninit");
  }
  inst.connectAborts.fetch_sub(1);
  inst.client.finishLink(std::move(link));

  // The supervisor leaves its loop at its next test; its own uninit (from a
  // callback of its reconnect) does not wait for itself.
  waitForSupervisors(inst, onSupervisorThread(inst) ? 1 : 0, kSupervisorWaitMs);
  if (stopNetwork && inst.networkStarted.exchange(false)) plat::netCleanup();

  // A delivery that began before the callback was cleared may still be in
  // the host's callback; none can begin now. Wait for it, so that nothing
  // reaches the host after this returns.
  drainDeliveries(inst.host, kDeliveryDrainMs);
  return 1;
}

}  // namespace

int clientUninit(Instance& inst) {
  if (leftByFork(inst)) return 1;
  int result = uninitialise(inst, true);
  if (result == 1) keepCodeForThreadsLeft(inst, 0, true);
  return result;
}

int clientClose(Instance& inst) {
  if (leftByFork(inst)) return 1;
  return uninitialise(inst, true);
}

int clientConnect(Instance& inst, const char* ip, int port, int timeout) {
  // Seconds, as the export takes them; past 46 days a wait is as good as
  // endless, and the product must not wrap.
  uint32_t timeoutMs = timeout <= 0        ? 0u
                       : timeout > 4000000 ? 4000000000u
                                           : static_cast<uint32_t>(timeout) * 1000u;
  return clientConnectWithin(inst, ip, port, timeoutMs);
}

int clientConnectWithin(Instance& inst, const char* ip, int port, uint32_t timeoutMs) {
  leftByFork(inst);
  if (inst.host.initialised.load() == 0) return 0;
  return inst.client.connectServer(ip, port, timeoutMs,
                                   connectAttemptOf(inst, inst.initGeneration.load(), true));
}

int clientDisconnect(Instance& inst) {
  if (leftByFork(inst)) return 1;
  if (inst.host.initialised.load() == 0) return 0;
  // A connect still waiting for its socket holds the lifecycle lock: it
  // gives up at once, as for uninit, instead of making this wait out its
  // time-out.
  inst.connectAborts.fetch_add(1);
  std::shared_ptr<CLink> link;
  {
    LifecycleTurn life(inst.lifecycle);
    link = inst.client.detachLink("disconnect");
  }
  inst.connectAborts.fetch_sub(1);
  inst.client.finishLink(std::move(link));
  keepCodeForThreadsLeft(inst, inst.supervisorsRunning.load(), false);
  return 1;
}

void processDetachAtEntryPoint() {
  g_detachedByEntryPoint.store(true);
  plat::noteUnloadUnderLoaderLock();
  processDetach();
}

void processDetach() {
  Instance& inst = defaultInstance();
  if (g_processEnding.load() || leftByFork(inst)) return;
  // The process is ending, not the library being unloaded: its code stays
  // mapped until the last thread is gone, so nothing need be waited for,
  // and what a thread still uses is left to the system with the rest.
  if (plat::processExiting()) {
    processEnding();
    return;
  }
  uninitialise(inst, false);
  // A disconnect's link, or a link lost on its own, may still be the
  // client's: an unload closes it as uninit would.
  inst.client.disconnectServer("unload");
  // Too late to pin the module here: a thread still inside the host's
  // callback gets a grace to leave before the code goes.
  bool threadsEnded = waitForThreads(plat::onOwnThread() ? 1 : 0, kUnloadThreadWaitMs);
  // Released under the delivery lock, so never under a host callback that is
  // still reading it; one that keeps the lock too long leaves it to the
  // system, which reclaims it with the process.
  withDeliveryLock(
      inst.host, kDeliveryDrainMs,
      [](void* h) { plat::sys().release(static_cast<HostState*>(h)->messageBuffer.exchange(nullptr)); },
      &inst.host);
  // With no thread of ours left, nothing uses the dictionary or writes to
  // the log any more: the instance gives back its entries (it is never
  // destroyed), and the log is closed, so that a load after this one
  // starts afresh and does not find its file still open.
  if (threadsEnded) {
    inst.client.forgetDictionary();
    g_logFile->closeLogFile();
  }
}
