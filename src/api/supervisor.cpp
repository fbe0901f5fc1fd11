// Locks: the lifecycle lock briefly, to take a silent link from the client
// and to read the address; the close finishes and the reconnect reports
// with it released, and the reconnect's wait for its socket gives way to
// any host call that wants it. The send lock inside sendPacket for a
// heartbeat.
#include "api/supervisor.h"

#include <cstring>
#include <memory>
#include <new>

#include "api/lifecycle.h"
#include "host/delivery.h"
#include "log/log_file.h"
#include "platform/test_points.h"
#include "transport/client.h"

namespace {

thread_local const Instance* t_supervisorOf = nullptr;

class LinkTarget : public SupervisorTarget {
 public:
  LinkTarget(Instance& inst, uint32_t generation) : inst_(inst), generation_(generation) {}

  bool initialised() override {
    return inst_.host.initialised.load() == 1 && inst_.initGeneration.load() == generation_;
  }
  bool hasServerAddress() override {
    LifecycleTurn life(inst_.lifecycle, LifecycleTurn::Library);
    return inst_.client.szServerIp[0] != '\0';
  }
  bool hasSocket() override { return inst_.client.hSocket.load() != plat::kInvalidSocket; }
  bool autoReconnect() override { return inst_.autoReconnect.load() != 0; }
  int32_t idleTicks() override { return inst_.client.idleTicks.load(); }
  void countIdleTick() override { inst_.client.idleTicks.fetch_add(1); }
  void closeLink() override {
    plat::testPoint(plat::TestPoint::SupervisorClose);
    std::shared_ptr<CLink> link;
    {
      LifecycleTurn life(inst_.lifecycle, LifecycleTurn::Library);
      if (initialised()) link = inst_.client.detachSilentLink(kSilenceLimit);
    }
    inst_.client.finishLink(std::move(link));
  }
  void reconnect() override {
    char ip[sizeof inst_.client.szServerIp];
    int32_t port;
    {
      LifecycleTurn life(inst_.lifecycle, LifecycleTurn::Library);
      std::memcpy(ip, inst_.client.szServerIp, sizeof ip);
      port = inst_.client.nServerPort;
    }
    inst_.host.log.writeLog(LOG_INFO, "supervisor reconnect to %s:%d", ip, port);
    plat::testPoint(plat::TestPoint::SupervisorReconnect);
    int up = inst_.client.connectServer(ip, port, kReconnectTimeout * 1000u,
                                        connectAttemptOf(inst_, generation_, false));
    inst_.host.log.writeLog(LOG_INFO, "supervisor reconnect %s", up == 1 ? "ok" : "failed");
    // An attempt given up for a host's call, or one that found the link up
    // again, is no failure to tell of.
    const char* why = up == 1 ? nullptr : lastConnectFailure();
    if (why && std::strcmp(why, "given up") != 0 && std::strcmp(why, "already connected") != 0)
      deliverConnectFailed(inst_.host, why);
  }
  void sendHeartbeat() override {
    inst_.client.sendPacket(inst_.client.hSocket.load(), CMD_HEARTBEAT, 0, nullptr, 0);
  }

 private:
  Instance& inst_;
  const uint32_t generation_;
};

struct SupervisorStart : plat::FromSystemAllocator {
  std::shared_ptr<void> keep;  // the instance's owner, if any: let go last
  Instance* inst;
  uint32_t generation;
};

void supervisorMain(void* arg) {
  std::unique_ptr<SupervisorStart> start(static_cast<SupervisorStart*>(arg));
  Instance& inst = *start->inst;
  t_supervisorOf = &inst;
  LinkTarget target(inst, start->generation);
  SupervisorCounters counters;
  while (target.initialised()) {
    supervisorPass(counters, target);
    // The pass period; uninit ends it early. A wake-up meant for another
    // supervisor only makes this one test its init and wait on.
    uint64_t passEnd = plat::monotonicMs() + kPassPeriodMs;
    for (uint64_t now = plat::monotonicMs(); now < passEnd && target.initialised(); now = plat::monotonicMs())
      inst.passWake.wait(static_cast<uint32_t>(passEnd - now));
  }
  t_supervisorOf = nullptr;
  inst.supervisorsRunning.fetch_sub(1);
  inst.supervisorEnded.signal();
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

bool startSupervisor(Instance& inst, uint32_t generation) {
  auto* start = new (std::nothrow) SupervisorStart;
  if (!start) return false;
  start->keep = inst.host.owner.lock();
  start->inst = &inst;
  start->generation = generation;
  inst.supervisorsRunning.fetch_add(1);
  int32_t number;
  if (!plat::sys().startThread(supervisorMain, start, "sdk4200-super", &number)) {
    inst.supervisorsRunning.fetch_sub(1);
    delete start;
    return false;
  }
  return true;
}

bool onSupervisorThread(const Instance& inst) { return t_supervisorOf == &inst; }

void wakeSupervisors(Instance& inst) { inst.passWake.signal(); }

bool waitForSupervisors(Instance& inst, int32_t keep, uint32_t timeoutMs) {
  uint64_t deadline = plat::monotonicMs() + timeoutMs;
  for (;;) {
    if (inst.supervisorsRunning.load() <= keep) return true;
    uint64_t now = plat::monotonicMs();
    if (now >= deadline) return false;
    inst.supervisorEnded.wait(static_cast<uint32_t>(deadline - now));
  }
}
