// sdk4200-sim: a stand-in platform on the loopback interface. It answers
// heartbeats, sends a small CID dictionary to each client that connects and
// then an alarm every few seconds, for as long as it is told to run.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim_platform.h"

namespace {

constexpr int32_t kCidInfo = 0x0302;
constexpr int32_t kAlarm = 0x0303;

void usage() {
  std::fprintf(stderr, "usage: sdk4200-sim [--port N] [--seconds N] [--alarm-every-ms N]\n");
}

bool isLoopback(const std::string& ip) { return ip == "127.0.0.1"; }

}  // namespace

int main(int argc, char** argv) {
  std::string ip = "127.0.0.1";
  int port = 4200, seconds = 30, alarmEveryMs = 2000;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) {
      usage();
      return 2;
    }
    if (arg == "--port") {
      port = std::atoi(argv[++i]);
    } else if (arg == "--seconds") {
      seconds = std::atoi(argv[++i]);
    } else if (arg == "--alarm-every-ms") {
      alarmEveryMs = std::atoi(argv[++i]);
    } else if (arg == "--listen") {
      ip = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  if (!isLoopback(ip) || port < 0 || port > 65535 || seconds < 1 || alarmEveryMs < 10) {
    usage();
    return 2;
  }

  sim::Platform platform;
  platform.setAnswerHeartbeats(true);
  if (!platform.listen(ip.c_str(), static_cast<uint16_t>(port))) {
    std::fprintf(stderr, "sdk4200-sim: cannot listen on %s:%d\n", ip.c_str(), port);
    return 1;
  }
  std::printf("sdk4200-sim listening on %s:%u\n", ip.c_str(), platform.port());
  std::fflush(stdout);

  const uint64_t end = plat::monotonicMs() + static_cast<uint64_t>(seconds) * 1000u;
  int seen = 0;
  uint64_t nextAlarm = 0;
  uint8_t zone = 1;
  while (plat::monotonicMs() < end) {
    if (platform.connectionsAccepted() != seen && platform.clientConnected()) {
      seen = platform.connectionsAccepted();
      sim::Bytes cids;
      sim::append(cids, sim::cidRecord("130", 1, "Burglary", "Burglary alarm"));
      sim::append(cids, sim::cidRecord("401", 3, "Open/Close", "Disarmed by user"));
      platform.sendPacket(kCidInfo, 2, cids);
      nextAlarm = plat::monotonicMs() + static_cast<uint64_t>(alarmEveryMs);
    }
    if (platform.clientConnected() && nextAlarm != 0 && plat::monotonicMs() >= nextAlarm) {
      sim::Bytes body = sim::alarmPayload(1, 0, "192.168.1.20", 7000, {{1, 0x130, 1, zone}});
      platform.sendPacket(kAlarm, 1, body);
      zone = static_cast<uint8_t>(zone % 8 + 1);
      nextAlarm = plat::monotonicMs() + static_cast<uint64_t>(alarmEveryMs);
    }
    plat::sleepMs(20);
  }
  platform.stop();
  return 0;
}
