// The global client state and the four lifecycle exports.
//
// The globals are defined here, in one file, so that their order of
// construction is fixed: the lifecycle lock before the client,
// and the unload handling last, so that it runs first at unload, before the
// client is destroyed.
#include "api/lifecycle.h"

#include <new>

#include "api/supervisor.h"
#include "host/delivery.h"
#include "log/log_file.h"
#include "platform/test_points.h"
#include "transport/client.h"

std::atomic<int32_t> g_autoReconnect{0};
std::atomic<int32_t> g_supervisorsRunning{0};
std::atomic<uint32_t> g_initGeneration{0};
std::atomic<int32_t> g_connectAborts{0};
std::atomic<bool> g_processEnding{false};

LifecycleLock g_lifecycleLock;
CSocketClt g_client(g_lifecycleLock);

namespace {

constexpr uint32_t kSupervisorWaitMs = 2100;
constexpr uint32_t kDeliveryDrainMs = 2000;
// After a close, for the threads it closed to return from their last steps.
constexpr uint32_t kThreadEndWaitMs = 500;
// The unload's grace for a thread still inside the host's callback: its
// code must not be unmapped under it.
constexpr uint32_t kUnloadThreadWaitMs = 5000;

// Whether init started the network (Winsock), so that uninit stops only
// what it started.
std::atomic<bool> g_networkStarted{false};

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
void keepCodeForThreadsLeft(int32_t others, bool last) {
  // On one of our threads, or inside the host's callback (whose delivery
  // lock the link's threads may be waiting for), the others cannot end
  // before this call returns.
  if (plat::onOwnThread() || inHostCallback()) {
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
static bool leftByFork() {
  if (!plat::forkedChild()) return false;
  bool wasInitialised = g_initialised.load() != 0;
  plat::adoptProcess();
  plat::forgetThreadsAfterFork();
  g_client.forgetAfterFork();
  g_initialised.store(0);
  g_messageCallback.store(nullptr);
  g_supervisorsRunning.store(0);
  g_networkStarted.store(false);
  return wasInitialised;
}

int clientInit(MessageCallback callback, int autoReconnect) {
  leftByFork();
  LifecycleTurn life(g_lifecycleLock);
  if (g_initialised.load() != 0) return 0;
  // A later init reuses the buffer of the first: uninit keeps it.
  if (!g_messageBuffer.load()) {
    auto* buffer = static_cast<char*>(plat::sys().allocate(kMessageBufferSize));
    if (!buffer) return 0;
    g_messageBuffer.store(buffer);
  }
  if (callback) g_messageCallback.store(callback);
  plat::watchProcessExit();
  // Init goes on without the network: every connect then fails, and says why.
  g_networkStarted.store(plat::netStartup());
  if (!g_networkStarted.load()) g_logFile->writeLog(LOG_INFO, "init: the network could not be started");
  g_autoReconnect.store(autoReconnect);
  uint32_t generation = g_initGeneration.fetch_add(1) + 1;
  g_initialised.store(1);
  if (!startSupervisor(generation)) {
    // Without its supervisor the library would never notice a silent link.
    g_initialised.store(0);
    g_messageCallback.store(nullptr);
    if (g_networkStarted.exchange(false)) plat::netCleanup();
    return 0;
  }
  return 1;
}

void processEnding() {
  g_processEnding.store(true);
  g_client.leaveToSystem();
}

namespace {

// An uninit under way, an init that has ended, or a newer init: the connect
// of init number `generation` must not bring a link up.
bool initStillCurrent(uint32_t generation) {
  return g_initialised.load() == 1 && g_initGeneration.load() == generation && g_connectAborts.load() == 0;
}

// The supervisor's attempt also gives way to the host: an init, connect,
// disconnect or uninit waiting for the lifecycle lock gets it within one
// slice of the attempt's wait instead of its whole time-out.
bool supervisorAttemptWanted(uint32_t generation) {
  return initStillCurrent(generation) && g_lifecycleLock.hostCallsWaiting() == 0;
}

}  // namespace

ConnectAttempt connectAttemptOf(uint32_t generation, bool byHost) {
  return ConnectAttempt{byHost ? initStillCurrent : supervisorAttemptWanted, generation, byHost};
}

namespace {

// stopNetwork false: the unload under the Windows loader lock, where
// WSACleanup must not run (it may unload Winsock's provider DLLs). Winsock
// then stays started for the process, which ends its use with the process.
int uninitialise(bool stopNetwork) {
  g_connectAborts.fetch_add(1);
  std::shared_ptr<CLink> link;
  {
    LifecycleTurn life(g_lifecycleLock);
    if (g_initialised.load() == 0) {
      g_connectAborts.fetch_sub(1);
      return 0;
    }
    g_initialised.store(0);
    wakeSupervisors();
    g_messageCallback.store(nullptr);  // the close below reports nothing
    plat::testPoint(plat::TestPoint::UninitBeforeClose);
    link = g_client.detachLink("uninit");
  }
  g_connectAborts.fetch_sub(1);
  g_client.finishLink(std::move(link));

  // The supervisor leaves its loop at its next test; its own uninit (from a
  // callback of its reconnect) does not wait for itself.
  waitForSupervisors(onSupervisorThread() ? 1 : 0, kSupervisorWaitMs);
  if (stopNetwork && g_networkStarted.exchange(false)) plat::netCleanup();

  // A delivery that began before the callback was cleared may still be in
  // the host's callback; none can begin now. Wait for it, so that nothing
  // reaches the host after this returns.
  drainDeliveries(kDeliveryDrainMs);
  return 1;
}

}  // namespace

int clientUninit() {
  if (leftByFork()) return 1;
  int result = uninitialise(true);
  if (result == 1) keepCodeForThreadsLeft(0, true);
  return result;
}

int clientConnect(const char* ip, int port, int timeout) {
  leftByFork();
  if (g_initialised.load() == 0) return 0;
  return g_client.connectServer(ip, port, timeout, connectAttemptOf(g_initGeneration.load(), true));
}

int clientDisconnect() {
  if (leftByFork()) return 1;
  if (g_initialised.load() == 0) return 0;
  // A connect still waiting for its socket holds the lifecycle lock: it
  // gives up at once, as for uninit, instead of making this wait out its
  // time-out.
  g_connectAborts.fetch_add(1);
  std::shared_ptr<CLink> link;
  {
    LifecycleTurn life(g_lifecycleLock);
    link = g_client.detachLink("disconnect");
  }
  g_connectAborts.fetch_sub(1);
  g_client.finishLink(std::move(link));
  keepCodeForThreadsLeft(g_supervisorsRunning.load(), false);
  return 1;
}

void processDetachAtEntryPoint() {
  g_detachedByEntryPoint.store(true);
  plat::noteUnloadUnderLoaderLock();
  processDetach();
}

void processDetach() {
  if (g_processEnding.load() || leftByFork()) return;
  // The process is ending, not the library being unloaded: its code stays
  // mapped until the last thread is gone, so nothing need be waited for,
  // and what a thread still uses is left to the system with the rest.
  if (plat::processExiting()) {
    processEnding();
    return;
  }
  uninitialise(false);
  // Too late to pin the module here: a thread still inside the host's
  // callback gets a grace to leave before the code goes.
  bool threadsEnded = waitForThreads(plat::onOwnThread() ? 1 : 0, kUnloadThreadWaitMs);
  // Released under the delivery lock, so never under a host callback that is
  // still reading it; one that keeps the lock too long leaves it to the
  // system, which reclaims it with the process.
  withDeliveryLock(
      kDeliveryDrainMs, [](void*) { plat::sys().release(g_messageBuffer.exchange(nullptr)); }, nullptr);
  // With no thread of ours left, nothing writes to the log any more: close
  // it, so that a load after this one does not find its file still open.
  if (threadsEnded) g_logFile->closeLogFile();
}
