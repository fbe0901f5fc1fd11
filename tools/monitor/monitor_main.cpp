// sdk4200-monitor: a terminal host of the library. It connects, prints every
// message, runs the commands it reads from standard input, and ends at
// quit, at the end of the input, at --count / --duration, or when the link
// is lost and the library will not connect again (no --auto-reconnect).
//
// Threads: the library's threads print messages through the callback; a
// reader thread runs the commands; the main thread waits for the end and
// then closes the library. The reader takes g_commandMutex around each
// command, and the main thread takes it for good before it closes the
// library, so no export runs from the reader once the close has begun.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SDK4200Client.h"
#include "monitor_commands.h"
#include "monitor_options.h"
#include "monitor_output.h"

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int64_t> g_messages{0};
int64_t g_countLimit = 0;
std::vector<std::string> g_kinds;  // empty: every kind is shown
bool g_autoReconnect = false;

// The link as the system messages tell it. g_closing is set before the
// monitor's own disconnect, whose end-of-link message is no loss.
std::atomic<bool> g_linkUp{false};
std::atomic<bool> g_linkLost{false};
std::atomic<bool> g_closing{false};

std::mutex g_endMutex;  // guards g_ended
std::condition_variable g_endChanged;
bool g_ended = false;

std::mutex g_commandMutex;

void endMonitor() {
  {
    std::lock_guard<std::mutex> lock(g_endMutex);
    g_ended = true;
  }
  g_endChanged.notify_all();
}

bool shown(const monitor::Message& m) {
  if (g_kinds.empty()) return true;
  std::string kind = monitor::filterKind(m.json);
  for (const std::string& k : g_kinds)
    if (k == kind) return true;
  return false;
}

void noteLinkState(const monitor::Message& m) {
  if (m.json.kind != "system") return;
  if (m.json.status == "1") {
    g_linkUp.store(true);
  } else if (m.json.status == "0") {
    g_linkUp.store(false);
    if (!g_closing.load()) {
      g_linkLost.store(true);
      // Nothing will bring the link back.
      if (!g_autoReconnect) endMonitor();
    }
  }
}

void SDK4200_STDCALL onMessage(const char* text, int length) {
  monitor::Message m = monitor::readMessage(text, length);
  noteLinkState(m);
  if (!shown(m)) return;
  // Messages past the limit, on their way while the monitor ends, are not
  // shown: --count N prints N.
  int64_t n = ++g_messages;
  if (g_countLimit > 0 && n > g_countLimit) return;
  monitor::printMessage(m);
  if (n == g_countLimit) endMonitor();
}

// False when the command was quit (the monitor then ends) or the monitor
// is ending anyway.
bool runOne(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_commandMutex);
  if (g_stop.load()) return false;
  if (monitor::runCommand(line, g_stop) != monitor::CommandOutcome::Quit) return true;
  endMonitor();
  return false;
}

// The --exec commands, then standard input. Input ends the monitor at
// quit, or at its end when no limit would.
void readCommands(std::vector<std::string> first, bool endAtEof) {
  for (const std::string& line : first)
    if (!runOne(line)) return;
  std::string line;
  while (std::getline(std::cin, line))
    if (!runOne(line)) return;
  if (endAtEof) endMonitor();
}

int fail(int status, const std::string& line) {
  std::fprintf(stderr, "sdk4200-monitor: %s\n", line.c_str());
  return status;
}

// Why a connect failed: a refusal comes back at once, a platform that
// does not answer takes the whole time-out.
std::string connectFailure(const monitor::MonitorOptions& o, std::chrono::steady_clock::duration took) {
  std::string where = o.host + ":" + std::to_string(o.port);
  if (took < std::chrono::seconds(o.timeoutS) - std::chrono::milliseconds(250))
    return "cannot connect to " + where +
           ": refused (nothing listens there, or the address cannot be reached)";
  return "cannot connect to " + where + ": no answer within " + std::to_string(o.timeoutS) + " s";
}

}  // namespace

int main(int argc, char** argv) {
  monitor::MonitorOptions options;
  std::string error;
  if (!monitor::parseMonitorOptions(argc, argv, &options, &error))
    return fail(monitor::kStatusBadArguments, error + " (see sdk4200-monitor --help)");
  if (options.help) {
    std::fputs(monitor::monitorUsage(), stdout);
    return monitor::kStatusDone;
  }
  if (options.version) {
    std::printf("%s\n", monitor::monitorVersion().c_str());
    return monitor::kStatusDone;
  }
  monitor::setOutputForm(options.json  ? monitor::OutputForm::Json
                         : options.raw ? monitor::OutputForm::Raw
                                       : monitor::OutputForm::Text);
  g_countLimit = options.count;
  g_kinds = options.kinds;
  g_autoReconnect = options.autoReconnect;

  if (!vexa_pax4200_client_init(onMessage, options.autoReconnect ? 1 : 0))
    return fail(monitor::kStatusNoConnection, "the library refused to start");
  // Chosen before the connect, so that the connected message is in it too.
  if (options.xml) vexa_pax4200_client_set_export_type(2);
  auto connectStart = std::chrono::steady_clock::now();
  if (!vexa_pax4200_client_connect(options.host.c_str(), options.port, options.timeoutS)) {
    auto took = std::chrono::steady_clock::now() - connectStart;
    vexa_pax4200_client_uninit();
    return fail(monitor::kStatusNoConnection, connectFailure(options, took));
  }
  // Now the platform hears of the form as well, for its answer texts.
  if (options.xml) vexa_pax4200_client_set_export_type(2);

  // Detached: a read of standard input cannot be interrupted portably. It
  // runs no export after the main thread has taken the command lock below.
  std::thread(readCommands, options.exec, options.count == 0 && options.durationS == 0).detach();

  {
    std::unique_lock<std::mutex> lock(g_endMutex);
    if (options.durationS > 0)
      g_endChanged.wait_for(lock, std::chrono::seconds(options.durationS), [] { return g_ended; });
    else
      g_endChanged.wait(lock, [] { return g_ended; });
  }
  g_stop.store(true);
  std::lock_guard<std::mutex> noMoreCommands(g_commandMutex);
  // Read before the close, whose own end-of-link message is no loss.
  g_closing.store(true);
  bool lost = g_linkLost.load() && !g_linkUp.load();
  vexa_pax4200_client_disconnect();
  vexa_pax4200_client_uninit();
  std::fflush(stdout);
  int status = monitor::kStatusDone;
  if (lost) {
    status = fail(monitor::kStatusLinkLost, "the link to " + options.host + ":" +
                                                std::to_string(options.port) + " was lost" +
                                                (options.autoReconnect ? " and not re-established" : ""));
  }
  // The reader may still be blocked in a read; leave without waiting for it.
  std::_Exit(status);
}
