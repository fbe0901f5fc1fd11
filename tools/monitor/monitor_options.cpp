#include "monitor_options.h"

#include <sstream>

#include "SDK4200Client.h"
#include "text_parse.h"

namespace monitor {

const char* monitorUsage() {
  return "usage: sdk4200-monitor [options] [HOST [PORT]]\n"
         "Connects to an alarm management platform (default 127.0.0.1 4200) through the library,\n"
         "prints every message it delivers on one line with the local time, and runs the\n"
         "commands read from standard input.\n"
         "\n"
         "  --timeout S        seconds to wait for the connection (default 3)\n"
         "  --auto-reconnect   let the library connect again after a lost or silent link\n"
         "  --xml              messages in XML (the default is JSON)\n"
         "  --raw              print the texts' bytes as delivered (GBK), not converted to UTF-8\n"
         "  --json             each message as one JSON object per line (UTF-8, XML converted to\n"
         "                     the same shape) and nothing else on standard output; results and\n"
         "                     notes go to standard error\n"
         "  --filter KINDS     show only these kinds, comma-separated: alarm, machine, system,\n"
         "                     cidinfo, answer (the machine list and area information)\n"
         "  --count N          end after N messages\n"
         "  --duration S       end after S seconds\n"
         "  --exec COMMAND     run COMMAND before reading standard input (may be repeated)\n"
         "  --version          the library's version\n"
         "  --help             this text\n"
         "\n"
         "Without --count or --duration it ends at the quit command or the end of the input.\n"
         "Type help for the commands.\n"
         "Exit status: 0 done (quit, end of input, --count, --duration), 1 no connection,\n"
         "2 bad arguments, 3 the link was lost (without --auto-reconnect the monitor ends\n"
         "then; with it, when the link is still down at the end).\n";
}

bool parseMonitorOptions(int argc, char** argv, MonitorOptions* options, std::string* error) {
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--auto-reconnect") {
      options->autoReconnect = true;
    } else if (arg == "--xml") {
      options->xml = true;
    } else if (arg == "--raw") {
      options->raw = true;
    } else if (arg == "--json") {
      options->json = true;
    } else if (arg == "--help") {
      options->help = true;
    } else if (arg == "--version") {
      options->version = true;
    } else if (arg == "--filter") {
      if (i + 1 >= argc) {
        *error = arg + " needs a kind";
        return false;
      }
      std::istringstream list(argv[++i]);
      for (std::string kind; std::getline(list, kind, ',');) {
        if (kind != "alarm" && kind != "machine" && kind != "system" && kind != "cidinfo" &&
            kind != "answer") {
          *error = "--filter takes alarm, machine, system, cidinfo or answer, not \"" + kind + "\"";
          return false;
        }
        options->kinds.push_back(kind);
      }
    } else if (arg == "--exec") {
      if (i + 1 >= argc) {
        *error = arg + " needs a command";
        return false;
      }
      options->exec.push_back(argv[++i]);
    } else if (arg == "--timeout" || arg == "--count" || arg == "--duration") {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      std::string value = argv[++i];
      int64_t v = 0;
      int64_t max = arg == "--count" ? INT64_C(1) << 40 : arg == "--timeout" ? 3600 : 31 * 86400;
      if (!tools::parseInt(value, 1, max, &v)) {
        *error = arg + " takes a whole number from 1 to " + std::to_string(max) + ", not \"" + value + "\"";
        return false;
      }
      if (arg == "--timeout") options->timeoutS = static_cast<int>(v);
      if (arg == "--count") options->count = v;
      if (arg == "--duration") options->durationS = static_cast<int>(v);
    } else if (arg.rfind("--", 0) == 0) {
      *error = "unknown option " + arg;
      return false;
    } else if (positional == 0) {
      if (!tools::isDottedIpv4(arg)) {
        *error = "HOST must be a dotted IPv4 address such as 127.0.0.1, not \"" + arg + "\"";
        return false;
      }
      options->host = arg;
      ++positional;
    } else if (positional == 1) {
      int32_t port = 0;
      if (!tools::parseInt32(arg, 1, 65535, &port)) {
        *error = "PORT must be a whole number from 1 to 65535, not \"" + arg + "\"";
        return false;
      }
      options->port = port;
      ++positional;
    } else {
      *error = "unexpected argument " + arg;
      return false;
    }
  }
  if (options->json && options->raw) {
    *error = "--json and --raw exclude each other";
    return false;
  }
  return true;
}

std::string monitorVersion() { return std::string("sdk4200-monitor ") + SDK4200CLIENT_VERSION_STRING; }

}  // namespace monitor
