// The command line of sdk4200-sim.
#ifndef SDK4200_SIM_OPTIONS_H
#define SDK4200_SIM_OPTIONS_H

#include <cstdint>
#include <string>

namespace sim {

constexpr int kDefaultPort = 4200;

struct SimOptions {
  std::string bindIp = "127.0.0.1";
  int port = kDefaultPort;      // 0: any free port
  std::string dataFile;         // empty: the built-in data
  int alarmIntervalMs = 2000;   // 0: no alarms of its own
  int statusIntervalMs = 5000;  // 0: no status changes of its own
  int durationS = 0;            // 0: until stopped
  bool silent = false;          // accept, read, log, and send nothing at all
  bool answerHeartbeats = true;
  int closeAfterS = 0;       // 0: never
  int wrongMagicAfterS = 0;  // 0: never
  bool logHeartbeats = true;
  bool noDelay = false;        // TCP_NODELAY on each connection
  bool replaceClient = false;  // a new connection replaces the one being served
  int streamCount = 0;         // numbered alarm entries to send, 0: none
  int streamRate = 0;          // of them per second, 0: as fast as the link takes them
  bool help = false;
  bool version = false;
};

// Fills options from argv. On a bad argument, false and one line in error.
bool parseSimOptions(int argc, char** argv, SimOptions* options, std::string* error);

const char* simUsage();

// One line: the program's name and the version of the library it goes with.
std::string simVersion();

}  // namespace sim

#endif  // SDK4200_SIM_OPTIONS_H
