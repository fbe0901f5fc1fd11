// Locks: the lifecycle lock for a close and for a reconnect (each its own
// hold, so that the connected message of a reconnect is delivered with it
// released); the send lock inside sendPacket for a heartbeat.
#include "api/supervisor.h"

#include <cstring>

#include "api/lifecycle.h"
#include "log/log_file.h"
#include "transport/client.h"

namespace {

thread_local bool t_onSupervisor = false;

class LinkTarget : public SupervisorTarget {
 public:
  explicit LinkTarget(uint32_t generation) : generation_(generation) {}

  bool initialised() override { return g_initialised.load() == 1 && g_initGeneration.load() == generation_; }
  bool hasServerAddress() override {
    plat::LockGuard life(g_lifecycleLock);
    return g_client.szServerIp[0] != '\0';
  }
  bool hasSocket() override { return g_client.hSocket.load() != plat::kInvalidSocket; }
  bool autoReconnect() override { return g_autoReconnect.load() != 0; }
  int32_t idleTicks() override { return g_client.idleTicks.load(); }
  void countIdleTick() override { g_client.idleTicks.fetch_add(1); }
  void closeLink() override {
    plat::LockGuard life(g_lifecycleLock);
    if (initialised()) g_client.disconnectServer("silence limit");
  }
  void reconnect() override {
    char ip[sizeof g_client.szServerIp];
    int32_t port;
    {
      plat::LockGuard life(g_lifecycleLock);
      std::memcpy(ip, g_client.szServerIp, sizeof ip);
      port = g_client.nServerPort;
    }
    g_logFile->writeLog(LOG_INFO, "supervisor reconnect to %s:%d", ip, port);
    int up = g_client.connectServer(ip, port, kReconnectTimeout, connectAttemptOf(generation_));
    g_logFile->writeLog(LOG_INFO, "supervisor reconnect %s", up == 1 ? "ok" : "failed");
  }
  void sendHeartbeat() override {
    g_client.sendPacket(g_client.hSocket.load(), CMD_HEARTBEAT, 0, nullptr, 0);
  }

 private:
  const uint32_t generation_;
};

void supervisorMain(void* arg) {
  auto generation = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  t_onSupervisor = true;
  LinkTarget target(generation);
  SupervisorCounters counters;
  while (target.initialised()) {
    supervisorPass(counters, target);
    // The pass period, in slices, so that uninit ends the wait early.
    for (uint32_t slept = 0; slept < kPassPeriodMs && target.initialised(); slept += 50) plat::sleepMs(50);
  }
  g_supervisorsRunning.fetch_sub(1);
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
