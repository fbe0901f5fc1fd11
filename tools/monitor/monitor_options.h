// The command line of sdk4200-monitor.
#ifndef SDK4200_MONITOR_OPTIONS_H
#define SDK4200_MONITOR_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

namespace monitor {

struct MonitorOptions {
  std::string host = "127.0.0.1";
  int port = 4200;
  int timeoutS = 3;
  bool autoReconnect = false;
  bool xml = false;
  bool raw = false;                // print the library's bytes as they are, GBK included
  bool json = false;               // one JSON object per message on stdout, nothing else there
  std::vector<std::string> kinds;  // --filter: the kinds to show (alarm, machine, ...); empty: all
  int64_t count = 0;               // 0: no limit
  int durationS = 0;               // 0: no limit
  std::vector<std::string> exec;   // commands to run before those of standard input
  bool help = false;
  bool version = false;
};

// Exit statuses of the monitor.
enum MonitorStatus {
  kStatusDone = 0,          // quit, the end of the input, --count or --duration
  kStatusNoConnection = 1,  // the library refused to start, or the connect failed
  kStatusBadArguments = 2,
  kStatusLinkLost = 3  // the link ended and was not up again when the monitor ended
};

// Fills options from argv; on a bad argument, false and one line in error.
bool parseMonitorOptions(int argc, char** argv, MonitorOptions* options, std::string* error);

const char* monitorUsage();

// One line: the program's name and the library's version.
std::string monitorVersion();

}  // namespace monitor

#endif  // SDK4200_MONITOR_OPTIONS_H
