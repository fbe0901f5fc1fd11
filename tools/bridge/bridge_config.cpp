#include "bridge_config.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "text_parse.h"

namespace bridge {

namespace {

const char kPasswordVariable[] = "SDK4200_BRIDGE_PASSWORD";

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool parseHostPort(const std::string& value, std::string* host, int* port, std::string* error) {
  size_t colon = value.rfind(':');
  int32_t p = 0;
  if (colon == std::string::npos || colon == 0 || !tools::parseInt32(value.substr(colon + 1), 1, 65535, &p)) {
    *error = "takes HOST:PORT, not \"" + value + "\"";
    return false;
  }
  *host = value.substr(0, colon);
  *port = p;
  return true;
}

bool parseNumber(const std::string& value, int64_t min, int64_t max, int64_t* out, std::string* error) {
  if (tools::parseInt(value, min, max, out)) return true;
  *error = "takes a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not \"" +
           value + "\"";
  return false;
}

bool parseYesNo(const std::string& value, bool* out, std::string* error) {
  if (value == "yes" || value == "true" || value == "on" || value == "1") {
    *out = true;
  } else if (value == "no" || value == "false" || value == "off" || value == "0") {
    *out = false;
  } else {
    *error = "takes yes or no, not \"" + value + "\"";
    return false;
  }
  return true;
}

bool parseCommands(const std::string& value, unsigned* out, std::string* error) {
  if (value == "all") {
    *out = kCmdAll;
    return true;
  }
  if (value == "none") {
    *out = 0;
    return true;
  }
  unsigned bits = 0;
  std::stringstream in(value);
  for (std::string word; std::getline(in, word, ',');) {
    word = trim(word);
    bool known = false;
    for (const CommandName& c : kCommandTopics) {
      if (word == c.name) {
        bits |= c.bit;
        known = true;
      }
    }
    if (!known) {
      *error =
          "takes all, none or a list of place, remove, bypass, place_gx204, bypass_gx204, "
          "machinelist, areainfo, not \"" +
          word + "\"";
      return false;
    }
  }
  *out = bits;
  return true;
}

bool readWholeFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

struct Settings {
  BridgeConfig* c;
  std::string passwordFile;
  std::string filePassword;
  bool hasFilePassword = false;
};

// One key and its value; fromCommandLine refuses the password itself.
bool apply(Settings& s, const std::string& key, const std::string& value, bool fromCommandLine,
           std::string* error) {
  BridgeConfig& c = *s.c;
  std::string why;
  int64_t n = 0;
  bool ok = true;
  if (key == "platform") {
    ok = parseHostPort(value, &c.platformHost, &c.platformPort, &why);
    if (ok && !tools::isDottedIpv4(c.platformHost)) {
      ok = false;
      why = "takes a dotted IPv4 address and a port (127.0.0.1:4200), not \"" + value + "\"";
    }
  } else if (key == "platform_timeout") {
    ok = parseNumber(value, 1, 60, &n, &why);
    c.platformTimeoutS = static_cast<int>(n);
  } else if (key == "auto_reconnect") {
    ok = parseYesNo(value, &c.autoReconnect, &why);
  } else if (key == "form") {
    ok = value == "json" || value == "xml";
    if (ok) c.form = value == "json" ? 1 : 2;
    if (!ok) why = "takes json or xml, not \"" + value + "\"";
  } else if (key == "broker") {
    ok = parseHostPort(value, &c.brokerHost, &c.brokerPort, &why);
  } else if (key == "client_id") {
    c.clientId = value;
    ok = !value.empty();
    if (!ok) why = "must not be empty";
  } else if (key == "username") {
    c.username = value;
  } else if (key == "password") {
    if (fromCommandLine) {
      *error =
          "the password is not taken from the command line (it would show in the process list): use "
          "password_file, the configuration file or the environment variable " +
          std::string(kPasswordVariable);
      return false;
    }
    s.filePassword = value;
    s.hasFilePassword = true;
  } else if (key == "password_file") {
    s.passwordFile = value;
  } else if (key == "tls_ca_file") {
    c.tlsCaFile = value;
  } else if (key == "tls_cert_file") {
    c.tlsCertFile = value;
  } else if (key == "tls_key_file") {
    c.tlsKeyFile = value;
  } else if (key == "keepalive") {
    ok = parseNumber(value, 5, 65535, &n, &why);
    c.keepaliveS = static_cast<int>(n);
  } else if (key == "mqtt_version") {
    ok = value == "3.1.1" || value == "5";
    if (ok) c.mqttVersion = value == "5" ? 5 : 4;
    if (!ok) why = "takes 3.1.1 or 5, not \"" + value + "\"";
  } else if (key == "prefix") {
    ok = !value.empty() && value.find_first_of("+#") == std::string::npos && value.front() != '/' &&
         value.back() != '/';
    c.prefix = value;
    if (!ok) why = "must be a topic without '+', '#' or a leading or trailing '/'";
  } else if (key == "outbox") {
    ok = !value.empty();
    c.outboxPath = value;
    if (!ok) why = "must name a file";
  } else if (key == "outbox_max_entries") {
    ok = parseNumber(value, 100, INT64_C(1) << 40, &c.outboxMaxEntries, &why);
  } else if (key == "outbox_sync") {
    ok = value == "normal" || value == "full";
    c.outboxFullSync = value == "full";
    if (!ok) why = "takes normal or full, not \"" + value + "\"";
  } else if (key == "commands") {
    ok = parseCommands(value, &c.commands, &why);
  } else if (key == "log_level") {
    ok = parseLogLevel(value, &c.logLevel);
    if (!ok) why = "takes error, warn, info or debug, not \"" + value + "\"";
  } else if (key == "health_interval") {
    ok = parseNumber(value, 1, 86400, &n, &why);
    c.healthIntervalS = static_cast<int>(n);
  } else if (key == "library_log_dir") {
    c.libraryLogDir = value;
  } else if (key == "library_log_days") {
    ok = parseNumber(value, 0, 36500, &n, &why);
    c.libraryLogDays = static_cast<int>(n);
  } else {
    bool known = false;
    ok = applyFeatureSetting(&c.features, key, value, &known, &why);
    if (!known) {
      *error = "unknown setting " + key;
      return false;
    }
  }
  if (!ok) *error = key + " " + why;
  return ok;
}

bool loadFile(Settings& s, const std::string& path, std::string* error) {
  return readKeyValueFile(
      path, "configuration file",
      [&s](const std::string& key, const std::string& value, std::string* why) {
        return apply(s, key, value, false, why);
      },
      error);
}

bool settlePassword(Settings& s, std::string* error) {
  if (const char* env = std::getenv(kPasswordVariable)) {
    s.c->password = env;
  } else if (!s.passwordFile.empty()) {
    std::string text;
    if (!readWholeFile(s.passwordFile, &text)) {
      *error = "cannot read the password file " + s.passwordFile;
      return false;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    s.c->password = text;
  } else if (s.hasFilePassword) {
    s.c->password = s.filePassword;
  }
  if (!s.c->password.empty() && s.c->username.empty()) {
    *error = "a password without a username";
    return false;
  }
  return true;
}

}  // namespace

bool readKeyValueFile(const std::string& path, const char* what,
                      const std::function<bool(const std::string&, const std::string&, std::string*)>& take,
                      std::string* error) {
  std::string text;
  if (!readWholeFile(path, &text)) {
    *error = std::string("cannot read the ") + what + " " + path;
    return false;
  }
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    std::string where = path + ":" + std::to_string(number) + ": ";
    if (eq == std::string::npos) {
      *error = where + "expected key = value";
      return false;
    }
    std::string why;
    if (!take(trim(line.substr(0, eq)), trim(line.substr(eq + 1)), &why)) {
      *error = where + why;
      return false;
    }
  }
  return true;
}

const CommandName kCommandTopics[7] = {
    {"place", kCmdPlace},
    {"remove", kCmdRemove},
    {"bypass", kCmdBypass},
    {"place_gx204", kCmdPlaceGx204},
    {"bypass_gx204", kCmdBypassGx204},
    {"machinelist", kCmdMachinelist},
    {"areainfo", kCmdAreainfo},
};

const char* bridgeUsage() {
  return "usage: sdk4200-bridge [--config FILE] [--KEY VALUE]...\n"
         "Connects to an alarm management platform through the library and publishes every message\n"
         "to an MQTT broker as UTF-8 JSON, keeping each in an outbox on disk until the broker has it;\n"
         "takes commands from the broker. Every setting of the file is also an option: key_name is\n"
         "--key-name.\n"
         "\n"
         "  --config FILE              key = value lines, # comments\n"
         "  --platform HOST:PORT       the platform, dotted IPv4 (default 127.0.0.1:4200)\n"
         "  --platform-timeout S       connect time-out (default 3)\n"
         "  --auto-reconnect yes|no    connect again after a lost or silent link (default yes)\n"
         "  --form json|xml            the library's message form (default json)\n"
         "  --broker HOST:PORT         the MQTT broker (default 127.0.0.1:1883)\n"
         "  --client-id ID             (default sdk4200-bridge-ID, ID the outbox's own)\n"
         "  --username NAME\n"
         "  --password-file FILE       the password: its first line; or the file's password key,\n"
         "                             or the environment variable SDK4200_BRIDGE_PASSWORD\n"
         "  --tls-ca-file FILE         TLS to the broker, trusting this CA\n"
         "  --tls-cert-file FILE       a client certificate, with --tls-key-file FILE\n"
         "  --keepalive S              (default 30)\n"
         "  --mqtt-version 3.1.1|5     (default 3.1.1)\n"
         "  --prefix PREFIX            topic prefix (default sdk4200)\n"
         "  --outbox FILE              the outbox, an SQLite file (default sdk4200-bridge-outbox.db)\n"
         "  --outbox-max-entries N     its cap (default 1000000)\n"
         "  --outbox-sync normal|full  full: on the disk before each callback returns (default normal)\n"
         "  --commands LIST            all, none, or a comma list of place, remove, bypass,\n"
         "                             place_gx204, bypass_gx204, machinelist, areainfo (default all)\n"
         "  --log-level LEVEL          error, warn, info, debug (default info)\n"
         "  --health-interval S        seconds between health lines (default 60)\n"
         "  --library-log-dir DIR      the library's daily log (default: SDK4200_LOG_DIR, else the\n"
         "                             outbox's folder)\n"
         "  --library-log-days N       days a daily log is kept, 0 for ever (default 14)\n"
         "  --site-state yes|no        keep and publish the state of the sites (default yes)\n"
         "  --http [HOST:]PORT         /metrics, /health and the status page (default off;\n"
         "                             HOST 127.0.0.1 unless given)\n"
         "  --health-stall S           /health fails when entries wait and none is published\n"
         "                             for this long (default 30)\n"
         "  --ha-discovery[=PREFIX]    Home Assistant discovery (default off; PREFIX homeassistant)\n"
         "  --command-max-age S        a command whose time_ms is older is refused (default 30, 0 off)\n"
         "  --user-codes-file FILE     USER = CODE lines: operate commands need the user's code\n"
         "  --help, --version\n"
         "\n"
         "Exit status: 0 stopped by SIGTERM or SIGINT, 1 could not start (outbox, library, TLS\n"
         "files), 2 bad settings. Topics and payloads: docs/bridge.md.\n";
}

bool loadBridgeConfig(int argc, char** argv, BridgeConfig* config, std::string* error) {
  Settings s{config, "", "", false};
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--config") {
      if (i + 1 >= argc) {
        *error = "--config needs a file";
        return false;
      }
      if (!loadFile(s, argv[i + 1], error)) return false;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      config->help = true;
      continue;
    }
    if (arg == "--version") {
      config->version = true;
      continue;
    }
    if (arg.compare(0, 2, "--") != 0 || arg.size() < 3) {
      *error = "unexpected argument " + arg;
      return false;
    }
    // --key=value; --ha-discovery alone switches discovery on.
    std::string value;
    size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (arg == "--ha-discovery" &&
               (i + 1 >= argc || std::string(argv[i + 1]).compare(0, 2, "--") == 0)) {
      value = "yes";
    } else if (i + 1 >= argc) {
      *error = arg + " needs a value";
      return false;
    } else {
      value = argv[++i];
    }
    if (arg == "--config") continue;
    std::string key = arg.substr(2);
    for (char& ch : key)
      if (ch == '-') ch = '_';
    if (!apply(s, key, value, true, error)) return false;
  }
  if (config->tlsCertFile.empty() != config->tlsKeyFile.empty()) {
    *error = "tls_cert_file and tls_key_file go together";
    return false;
  }
  if (!config->tlsCertFile.empty() && config->tlsCaFile.empty()) {
    *error = "tls_cert_file needs tls_ca_file, the CA that signed the broker's certificate";
    return false;
  }
  return settlePassword(s, error) && settleFeatures(&config->features, error);
}

}  // namespace bridge
