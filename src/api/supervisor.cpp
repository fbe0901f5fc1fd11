// Locks: the lifecycle lock briefly, to take a silent link from the client
// and to read the address; the close finishes and the reconnect reports
// with it released, and the reconnect's wait for its socket gives way to
// any host call that wants it. The send lock inside sendPacket for a
// heartbeat.
#include "api/supervisor.h"

#include <cstring>
#include <new>

#include "api/lifecycle.h"
#include "log/log_file.h"
#include "platform/test_points.h"
#include "transport/client.h"

namespace {

thread_local bool t_onSupervisor = false;

class LinkTarget : public SupervisorTarget {
 public:
  explicit LinkTarget(uint32_t generation) : generation_(generation) {}

  bool initialised() override { return g_initialised.load() == 1 && g_initGeneration.load() == generation_; }
  bool hasServerAddress() override {
    LifecycleTurn life(g_lifecycleLock, LifecycleTurn::Library);
    return g_client.szServerIp[0] != '\0';
  }
  bool hasSocket() override { return g_client.hSocket.load() != plat::kInvalidSocket; }
  bool autoReconnect() override { return g_autoReconnect.load() != 0; }
  int32_t idleTicks() override { return g_client.idleTicks.load(); }
  void countIdleTick() override { g_client.idleTicks.fetch_add(1); }
  void closeLink() override {
    plat::testPoint(plat::TestPoint::SupervisorClose);
    std::shared_ptr<CLink> link;
    {
      LifecycleTurn life(g_lifecycleLock, LifecycleTurn::Library);
      if (initialised()) link = g_client.detachSilentLink(kSilenceLimit);
    }
    g_client.finishLink(std::move(link));
  }
  void reconnect() override {
    char ip[sizeof g_client.szServerIp];
    int32_t port;
    {
      LifecycleTurn life(g_lifecycleLock, LifecycleTurn::Library);
      std::memcpy(ip, g_client.szServerIp, sizeof ip);
      port = g_client.nServerPort;
    }
    g_logFile->writeLog(LOG_INFO, "supervisor reconnect to %s:%d", ip, port);
    plat::testPoint(plat::TestPoint::SupervisorReconnect);
    int up = g_client.connectServer(ip, port, kReconnectTimeout, connectAttemptOf(generation_, false));
    g_logFile->writeLog(LOG_INFO, "supervisor reconnect %s", up == 1 ? "ok" : "failed");
  }
  void sendHeartbeat() override {
    g_client.sendPacket(g_client.hSocket.load(), CMD_HEARTBEAT, 0, nullptr, 0);
  }

 private:
  const uint32_t generation_;
};

// Never destroyed, in the library's own storage: a supervisor may still
// wait on one while the process ends.
plat::Event& eventInPlace(unsigned char* storage) { return *new (storage) plat::Event; }

// Wakes a supervisor from its pass period at uninit.
plat::Event& passWake() {
  alignas(plat::Event) static unsigned char storage[sizeof(plat::Event)];
  static plat::Event& event = eventInPlace(storage);
  return event;
}

// Tells an uninit that a supervisor has ended.
plat::Event& supervisorEnded() {
  alignas(plat::Event) static unsigned char storage[sizeof(plat::Event)];
  static plat::Event& event = eventInPlace(storage);
  return event;
}

void supervisorMain(void* arg) {
  auto generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  t_onSupervisor = true;
  LinkTarget target(generation);
  SupervisorCounters counters;
  while (target.initialised()) {
    supervisorPass(counters, target);
    // The pass period; uninit ends it early. A wake-up meant for another
    // supervisor only makes this one test its init and wait on.
    uint64_t passEnd = plat::monotonicMs() + kPassPeriodMs;
    for (uint64_t now = plat::monotonicMs(); now < passEnd && target.initialised(); now = plat::monotonicMs())
      passWake().wait(static_cast<uint32_t>(passEnd - now));
  }
  g_supervisorsRunning.fetch_sub(1);
  supervisorEnded().signal();
}

}  // namespace

void supervisorPass(SupervisorCounters& c, SupervisorTarget& t) {
  if (c.check >= kPassesPerCheck) {
    if (t.initialised() && t.hasServerAddress() && t.idleTicks() >= kSilenceLimit) {
      t.closeLink();
      if (t.autoReconnect() && t.initialised()) t.reconnect();
    }
    c.check = 0;
    t.countIdleTick();
  }
  // While there is no socket the count runs on, so the first pass that
  // finds one again sends a heartbeat at once.
  if (t.hasSocket() && c.heartbeat >= kPassesPerHeartbeat) {
    t.sendHeartbeat();
    c.heartbeat = 0;
  }
  ++c.check;
  ++c.heartbeat;
}

bool startSupervisor(uint32_t generation) {
  g_supervisorsRunning.fetch_add(1);
  int32_t number;
  if (!plat::sys().startThread(supervisorMain, reinterpret_cast<void*>(static_cast<uintptr_t>(generation)),
                               "sdk4200-super", &number)) {
    g_supervisorsRunning.fetch_sub(1);
    return false;
  }
  return true;
}

bool onSupervisorThread() { return t_onSupervisor; }

void wakeSupervisors() { passWake().signal(); }

bool waitForSupervisors(int32_t keep, uint32_t timeoutMs) {
  uint64_t deadline = plat::monotonicMs() + timeoutMs;
  for (;;) {
    if (g_supervisorsRunning.load() <= keep) return true;
    uint64_t now = plat::monotonicMs();
    if (now >= deadline) return false;
    supervisorEnded().wait(static_cast<uint32_t>(deadline - now));
  }
}
