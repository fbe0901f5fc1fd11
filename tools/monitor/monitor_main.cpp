// sdk4200-monitor: a terminal host of the library. It connects, prints every
// message, runs the commands it reads from standard input, and ends at
// quit, at the end of the input, or at --count / --duration.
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

void SDK4200_STDCALL onMessage(const char* text, int length) {
  // Messages past the limit, on their way while the monitor ends, are not
  // shown: --count N prints N.
  int64_t n = ++g_messages;
  if (g_countLimit > 0 && n > g_countLimit) return;
  monitor::printMessage(text, length);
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

}  // namespace

int main(int argc, char** argv) {
  monitor::MonitorOptions options;
  std::string error;
  if (!monitor::parseMonitorOptions(argc, argv, &options, &error))
    return fail(2, error + " (see sdk4200-monitor --help)");
  if (options.help) {
    std::fputs(monitor::monitorUsage(), stdout);
    return 0;
  }
  monitor::setRawOutput(options.raw);
  g_countLimit = options.count;

  if (!vexa_pax4200_client_init(onMessage, options.autoReconnect ? 1 : 0))
    return fail(1, "the library refused to start");
  // Chosen before the connect, so that the connected message is in it too.
  if (options.xml) vexa_pax4200_client_set_export_type(2);
  if (!vexa_pax4200_client_connect(options.host.c_str(), options.port, options.timeoutS)) {
    vexa_pax4200_client_uninit();
    return fail(1, "cannot connect to " + options.host + ":" + std::to_string(options.port) + " within " +
                       std::to_string(options.timeoutS) + " s");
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
  vexa_pax4200_client_disconnect();
  vexa_pax4200_client_uninit();
  std::fflush(stdout);
  // The reader may still be blocked in a read; leave without waiting for it.
  std::_Exit(0);
}
