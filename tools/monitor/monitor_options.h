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
  bool raw = false;               // print the library's bytes as they are, GBK included
  int64_t count = 0;              // 0: no limit
  int durationS = 0;              // 0: no limit
  std::vector<std::string> exec;  // commands to run before those of standard input
  bool help = false;
};

// Fills options from argv; on a bad argument, false and one line in error.
bool parseMonitorOptions(int argc, char** argv, MonitorOptions* options, std::string* error);

const char* monitorUsage();

}  // namespace monitor

#endif  // SDK4200_MONITOR_OPTIONS_H
