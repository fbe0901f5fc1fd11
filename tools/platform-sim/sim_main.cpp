// sdk4200-sim: a stand-in alarm management platform. It listens on the
// loopback interface unless told otherwise, plays the platform's side of
// the link for one client at a time, and logs what it receives.
//
// Exit status: 0 after --duration or an interrupt, 1 when it cannot listen
// or read its data file, 2 for a bad command line.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>

#include "sim_data.h"
#include "sim_options.h"
#include "sim_platform.h"
#include "sim_scenario.h"

namespace {

std::atomic<bool> g_stopRequested{false};

extern "C" void onStopSignal(int) { g_stopRequested.store(true); }

int fail(int status, const std::string& line) {
  std::fprintf(stderr, "sdk4200-sim: %s\n", line.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  sim::SimOptions options;
  std::string error;
  if (!sim::parseSimOptions(argc, argv, &options, &error))
    return fail(2, error + " (see sdk4200-sim --help)");
  if (options.help) {
    std::fputs(sim::simUsage(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s\n", sim::simVersion().c_str());
    return 0;
  }

  sim::SimData data;
  bool loaded = options.dataFile.empty()
                    ? sim::parseSimData(sim::defaultSimDataText(), "built-in data", &data, &error)
                    : sim::loadSimData(options.dataFile, &data, &error);
  if (!loaded) return fail(1, error);

  sim::Platform platform;
  platform.setNoDelay(options.noDelay);
  platform.setReplaceClient(options.replaceClient);
  sim::Scenario scenario(platform, data, options);
  scenario.attach();
  if (!platform.listen(options.bindIp.c_str(), static_cast<uint16_t>(options.port)))
    return fail(1, "cannot listen on " + options.bindIp + ":" + std::to_string(options.port) +
                       " (the port is in use, or the address is not one of this machine)");
  std::printf("sdk4200-sim listening on %s:%u\n", options.bindIp.c_str(), platform.port());
  std::fflush(stdout);

  std::signal(SIGINT, onStopSignal);
  std::signal(SIGTERM, onStopSignal);
  const uint64_t start = plat::monotonicMs();
  const uint64_t end =
      options.durationS > 0 ? start + static_cast<uint64_t>(options.durationS) * 1000 : UINT64_MAX;
  for (uint64_t now = start; now < end && !g_stopRequested.load(); now = plat::monotonicMs()) {
    scenario.tick(now);
    // A numbered stream is paced finely; everything else needs no more than 20 ms.
    plat::sleepMs(options.streamCount > 0 ? 1 : 20);
  }
  platform.stop();
  return 0;
}
