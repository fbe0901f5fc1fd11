#include "sim_options.h"

#include "SDK4200Client.h"
#include "text_parse.h"

namespace sim {

const char* simUsage() {
  return "usage: sdk4200-sim [options]\n"
         "A stand-in alarm management platform for trying and testing hosts of the library.\n"
         "\n"
         "  --bind IP               address to listen on (default 127.0.0.1)\n"
         "  --port N                port to listen on (default 4200; 0 picks a free one)\n"
         "  --data FILE             CID dictionary and machines, UTF-8 text (default: built in)\n"
         "  --alarm-interval MS     an alarm entry every MS milliseconds (default 2000; 0: none)\n"
         "  --status-interval MS    a machine status change every MS milliseconds (default 5000; 0: none)\n"
         "  --duration S            end after S seconds (default: run until stopped)\n"
         "  --silent                accept and read, but send nothing at all\n"
         "  --no-heartbeat-answer   do not answer the client's heartbeats\n"
         "  --close-after S         close each connection S seconds after accepting it\n"
         "  --wrong-magic-after S   send a header with a wrong magic S seconds after accepting\n"
         "  --no-heartbeat-log      do not log the heartbeats received\n"
         "  --stream N              send N numbered alarm entries (code 130 of the first machine), in "
         "order,\n"
         "                          while a client is connected; entry i has area i / 256 % 256 and\n"
         "                          zone i % 256, and the numbering goes on across connections\n"
         "  --stream-rate R         R of them per second (default 0: as fast as the link takes them)\n"
         "  --nodelay               send each packet at once (TCP_NODELAY), not held back for the\n"
         "                          acknowledgement of the one before\n"
         "  --replace-client        a new connection replaces the one being served (reset), as for a\n"
         "                          client whose old connection vanished without a close\n"
         "  --version               the version of the library it is built with\n"
         "  --help                  this text\n"
         "\n"
         "The first line on standard output names the address and port it listens on.\n"
         "Every packet received is logged, decoded, on standard error.\n";
}

namespace {

struct IntOption {
  const char* name;
  int SimOptions::*field;
  int min;
  int max;
};

const IntOption kIntOptions[] = {
    {"--port", &SimOptions::port, 0, 65535},
    {"--alarm-interval", &SimOptions::alarmIntervalMs, 0, 3600000},
    {"--status-interval", &SimOptions::statusIntervalMs, 0, 3600000},
    {"--duration", &SimOptions::durationS, 1, 31 * 86400},
    {"--close-after", &SimOptions::closeAfterS, 1, 86400},
    {"--wrong-magic-after", &SimOptions::wrongMagicAfterS, 1, 86400},
    {"--stream", &SimOptions::streamCount, 0, 100000000},
    {"--stream-rate", &SimOptions::streamRate, 0, 1000000},
};

struct FlagOption {
  const char* name;
  bool SimOptions::*field;
  bool value;
};

const FlagOption kFlagOptions[] = {
    {"--silent", &SimOptions::silent, true},
    {"--no-heartbeat-answer", &SimOptions::answerHeartbeats, false},
    {"--no-heartbeat-log", &SimOptions::logHeartbeats, false},
    {"--nodelay", &SimOptions::noDelay, true},
    {"--replace-client", &SimOptions::replaceClient, true},
    {"--help", &SimOptions::help, true},
    {"--version", &SimOptions::version, true},
};

const IntOption* findIntOption(const std::string& name) {
  for (const IntOption& o : kIntOptions)
    if (name == o.name) return &o;
  return nullptr;
}

const FlagOption* findFlagOption(const std::string& name) {
  for (const FlagOption& f : kFlagOptions)
    if (name == f.name) return &f;
  return nullptr;
}

}  // namespace

std::string simVersion() { return std::string("sdk4200-sim ") + SDK4200CLIENT_VERSION_STRING; }

bool parseSimOptions(int argc, char** argv, SimOptions* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (const FlagOption* f = findFlagOption(arg)) {
      options->*f->field = f->value;
      continue;
    }
    const IntOption* number = findIntOption(arg);
    if (!number && arg != "--bind" && arg != "--data") {
      *error = arg.rfind("--", 0) == 0 ? "unknown option " + arg : "unexpected argument " + arg;
      return false;
    }
    if (i + 1 >= argc) {
      *error = arg + " needs a value";
      return false;
    }
    std::string value = argv[++i];
    if (number) {
      int32_t v = 0;
      if (!tools::parseInt32(value, number->min, number->max, &v)) {
        *error = arg + " takes a whole number from " + std::to_string(number->min) + " to " +
                 std::to_string(number->max) + ", not \"" + value + "\"";
        return false;
      }
      options->*number->field = v;
    } else if (arg == "--bind") {
      if (!tools::isDottedIpv4(value)) {
        *error = "--bind takes a dotted IPv4 address such as 127.0.0.1, not \"" + value + "\"";
        return false;
      }
      options->bindIp = value;
    } else {
      options->dataFile = value;
    }
  }
  return true;
}

}  // namespace sim
