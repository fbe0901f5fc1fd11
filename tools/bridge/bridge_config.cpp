/*
 * Turns a command line and the files it names into one checked BridgeConfig. loadBridgeConfig
 * reads the files first and then the options, sending both through the same key handler, so an
 * option overrides the file. Settings holds what cannot be decided key by key: the platforms, the
 * possible passwords and which keys were present. Once every source is in, the settle functions
 * turn that into the final platforms, topic roots and password. A step that fails returns false
 * with a message in *error, and the config may then be half filled, so the caller must not use it.
 */
#include "bridge_config.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "text_parse.h"

namespace bridge {

namespace {

// The usage text spells this name out again, so a change here has to be made there too.
const char kPasswordVariable[] = "SDK4200_BRIDGE_PASSWORD";

// Strips blanks and tabs at both ends, and the '\r' that std::getline leaves when a file has CRLF
// line ends. Inner blanks stay: " a b " has b = 1 and e = 3, so three characters, "a b", are
// returned.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Splits at the last colon, so "host:1883" gives "host" and 1883. A missing colon, nothing before
// it (":1883") or a port outside 1 to 65535 is refused, and *host and *port are then left as they
// were.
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

// The message has no key name in it; apply and applySection put the key in front, giving for
// example "keepalive takes a whole number from 5 to 65535".
bool parseNumber(const std::string& value, int64_t min, int64_t max, int64_t* out, std::string* error) {
  if (tools::parseInt(value, min, max, out)) return true;
  *error = "takes a whole number from " + std::to_string(min) + " to " + std::to_string(max) + ", not \"" +
           value + "\"";
  return false;
}

// The words are matched exactly and in lower case, so "Yes" is refused. On refusal *out keeps its
// former value.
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

// Builds the bit mask of permitted commands. "all" and "none" count only as the whole value:
// inside a list they match no command name and are refused. *out is written once the whole list
// has been accepted, so a bad word leaves the former mask in place.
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
    // Trimming lets "place, remove" work with the blank after the comma. An empty word between two
    // commas matches no name and is refused.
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

// Returns false only when the file cannot be opened. An empty file gives an empty text and true.
// Binary mode keeps the bytes as they are on disk, so callers deal with '\r' themselves.
bool readWholeFile(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream all;
  all << in.rdbuf();
  *text = all.str();
  return true;
}

// A [platform] section as read: what it leaves out is taken from the
// file's platform settings once they are all in.
struct PlatformSection {
  PlatformConfig p;
  std::string where;  // "FILE:LINE" of its heading
  bool hasAddress = false, hasTimeout = false, hasReconnect = false, hasForm = false;
};

// State gathered while the files and options are read, before anything can be settled. The config
// behind c belongs to the caller of loadBridgeConfig and must outlive this object.
struct Settings {
  BridgeConfig* c = nullptr;
  std::string passwordFile;
  std::string filePassword;
  bool hasFilePassword = false;
  bool platformKey = false;               // the file's platform key
  std::vector<PlatformSection> sections;  // the file's [platform] sections
  std::vector<std::string> cliPlatforms;  // each --platform
};

// The bridge's prefix, as it always was.
bool validTopicRoot(const std::string& value) {
  // '+' and '#' are the MQTT wildcards and may not stand in a topic that is published to. The test
  // for an empty value has to come first, because front() and back() are undefined on an empty
  // string.
  return !value.empty() && value.find_first_of("+#") == std::string::npos && value.front() != '/' &&
         value.back() != '/';
}

// A platform's name is a topic level as it is, and names its tables.
bool validPlatformName(const std::string& name) {
  // Without '/', a name is exactly one topic level, and without '=' the first '=' of --platform
  // NAME=HOST:PORT is sure to end the name. The loop uses unsigned char because std::isalnum is
  // undefined for negative values, which bytes above 127 would be where char is signed.
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char ch : name)
    if (!std::isalnum(ch) && ch != '.' && ch != '-' && ch != '_' && ch != ':') return false;
  return true;
}

const char kNameRule[] = "a name of at most 64 ASCII letters, digits, '.', '-', '_' and ':'";

// Stricter than parseHostPort, which the broker key uses directly: a host name will do for the
// broker, but a platform must be given as a dotted IPv4 address. *host and *port are already
// overwritten when a host name is refused here.
bool parseAddress(const std::string& value, std::string* host, int* port, std::string* why) {
  if (!parseHostPort(value, host, port, why)) return false;
  if (tools::isDottedIpv4(*host)) return true;
  *why = "takes a dotted IPv4 address and a port (127.0.0.1:4200), not \"" + value + "\"";
  return false;
}

// One key of a [platform] section.
bool applySection(PlatformSection& sec, const std::string& key, const std::string& value,
                  std::string* error) {
  // The has flags are set along with the values so that settlePlatforms can tell a key that was
  // left out from one that was given with the default value.
  PlatformConfig& p = sec.p;
  std::string why;
  int64_t n = 0;
  bool ok = true;
  if (key == "name") {
    ok = validPlatformName(value);
    p.name = value;
    if (!ok) why = std::string("must be ") + kNameRule + ", not \"" + value + "\"";
  } else if (key == "address") {
    ok = sec.hasAddress = parseAddress(value, &p.host, &p.port, &why);
  } else if (key == "timeout") {
    ok = sec.hasTimeout = parseNumber(value, 1, 60, &n, &why);
    p.timeoutS = static_cast<int>(n);
  } else if (key == "auto_reconnect") {
    ok = sec.hasReconnect = parseYesNo(value, &p.autoReconnect, &why);
  } else if (key == "form") {
    ok = sec.hasForm = value == "json" || value == "xml";
    // 1 stands for json and 2 for xml, as in the form key of apply; the two places must agree.
    if (ok) p.form = value == "json" ? 1 : 2;
    if (!ok) why = "takes json or xml, not \"" + value + "\"";
  } else if (key == "prefix") {
    // No empty level either: the topics of two platforms are told apart by their levels.
    ok = validTopicRoot(value) && value.find("//") == std::string::npos;
    p.ownPrefix = value;
    if (!ok) why = "must be a topic without '+', '#', an empty level or a leading or trailing '/'";
  } else {
    *error = "unknown setting " + key +
             " in a [platform] section (it takes name, address, timeout, auto_reconnect, form and prefix; "
             "the bridge's own settings go before the first section)";
    return false;
  }
  if (!ok) *error = key + " " + why;
  return ok;
}

// One key and its value; fromCommandLine refuses the password itself.
bool apply(Settings& s, const std::string& key, const std::string& value, bool fromCommandLine,
           std::string* error) {
  // Some branches store the value before ok is looked at, so a refused value can already be in the
  // config. The casts from n to int lose nothing for accepted values, because each range ends far
  // below the limit of int.
  BridgeConfig& c = *s.c;
  std::string why;
  int64_t n = 0;
  bool ok = true;
  if (key == "platform") {
    ok = parseAddress(value, &c.platformHost, &c.platformPort, &why);
    // Reached only from a file: loadBridgeConfig keeps --platform to itself and never passes it on
    // to here. The flag lets settlePlatforms refuse this key beside [platform] sections.
    s.platformKey = true;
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
    // Only kept for now, since settlePassword may still prefer the environment variable or a
    // password file.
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
    // 4 is the protocol level that MQTT 3.1.1 sends in its CONNECT packet, hence 4 and not 3.
    if (ok) c.mqttVersion = value == "5" ? 5 : 4;
    if (!ok) why = "takes 3.1.1 or 5, not \"" + value + "\"";
  } else if (key == "prefix") {
    ok = validTopicRoot(value);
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
    // Keys not named above are offered to the features. known separates a key that nobody has,
    // reported as unknown, from a feature key with a bad value, which is reported with its reason
    // below.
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
        // Keys before the first heading are the bridge's own settings. After a heading, each key
        // goes to the section opened last, so the same word, such as timeout or prefix, can mean
        // something different there.
        if (!s.sections.empty()) return applySection(s.sections.back(), key, value, why);
        return apply(s, key, value, false, why);
      },
      error,
      [&s, &path](const std::string& heading, int line, std::string* why) {
        if (heading != "platform") {
          *why = "unknown section [" + heading + "] (the sections are [platform])";
          return false;
        }
        s.sections.push_back(PlatformSection());
        // Kept because a missing name or address shows only after all reading is done, when the
        // line number would otherwise be gone.
        s.sections.back().where = path + ":" + std::to_string(line);
        return true;
      });
}

// One --platform: HOST:PORT, or NAME=HOST:PORT.
bool parseCliPlatform(const std::string& value, PlatformConfig* p, std::string* error) {
  std::string address = value, why;
  const size_t eq = value.find('=');
  if (eq != std::string::npos) {
    p->name = value.substr(0, eq);
    address = value.substr(eq + 1);
    if (!validPlatformName(p->name)) {
      *error = "--platform NAME=HOST:PORT takes " + std::string(kNameRule) + ", not \"" + p->name + "\"";
      return false;
    }
  }
  if (!parseAddress(address, &p->host, &p->port, &why)) {
    *error = "--platform " + why;
    return false;
  }
  return true;
}

// Topic levels: a is b or above it ("x" above "x/y", not above "xy").
bool atOrAbove(const std::string& a, const std::string& b) {
  // compare cuts b to the length of a, so an a longer than b never matches and b[a.size()] is not
  // read past the end. With "x" and "xy" the first character matches, but b[1] is 'y', so the
  // answer is false; with "x/y" it is '/', so it is true.
  return b.compare(0, a.size(), a) == 0 && (b.size() == a.size() || b[a.size()] == '/');
}

// The platforms from the command line, the sections or the platform key,
// each with what it left out taken from the platform settings, and where
// its topics go.
bool settlePlatforms(Settings& s, std::string* error) {
  BridgeConfig& c = *s.c;
  // Taken only now, after the options, so that --platform-timeout 10 also reaches those sections
  // of the file that give no timeout of their own.
  PlatformConfig defaults;
  defaults.host = c.platformHost;
  defaults.port = c.platformPort;
  defaults.timeoutS = c.platformTimeoutS;
  defaults.autoReconnect = c.autoReconnect;
  defaults.form = c.form;
  c.platforms.clear();
  if (!s.cliPlatforms.empty()) {
    // The command line wins over the file: its platforms are all of them.
    for (const std::string& value : s.cliPlatforms) {
      // A platform from the command line gets all the shared settings and no prefix of its own, so
      // its topics go under PREFIX/NAME, or under PREFIX itself if it has no name.
      PlatformConfig p = defaults;
      if (!parseCliPlatform(value, &p, error)) return false;
      if (p.name.empty() && s.cliPlatforms.size() > 1) {
        *error =
            "several --platform options each need a name: --platform NAME=HOST:PORT, not \"" + value + "\"";
        return false;
      }
      c.platforms.push_back(p);
    }
  } else if (!s.sections.empty()) {
    if (s.platformKey) {
      *error = "the platform key and [platform] sections do not go together: give each platform a section";
      return false;
    }
    for (const PlatformSection& sec : s.sections) {
      // applySection has already refused an empty or invalid name, so an empty name here means
      // that the key was absent.
      if (sec.p.name.empty() || !sec.hasAddress) {
        *error = sec.where + ": a [platform] section needs a name and an address";
        return false;
      }
      PlatformConfig p = sec.p;
      if (!sec.hasTimeout) p.timeoutS = defaults.timeoutS;
      if (!sec.hasReconnect) p.autoReconnect = defaults.autoReconnect;
      if (!sec.hasForm) p.form = defaults.form;
      c.platforms.push_back(p);
    }
  } else {
    // The single platform without sections has no name, and its topics therefore sit directly
    // under the prefix.
    c.platforms.push_back(defaults);
  }
  for (size_t i = 0; i < c.platforms.size(); ++i) {
    PlatformConfig& p = c.platforms[i];
    // With the prefix "sdk4200", a platform without a name gets "sdk4200" and one named "north"
    // gets "sdk4200/north"; a prefix of its own, such as "plant/a", is taken as it stands. An
    // unnamed platform is always the only one, since the branches above demand names as soon as
    // there are several.
    p.root = p.name.empty() ? c.prefix : !p.ownPrefix.empty() ? p.ownPrefix : c.prefix + "/" + p.name;
    // The bridge's own state is PREFIX/link: no platform's topics may be it.
    if (!p.name.empty() && atOrAbove(p.root, c.prefix)) {
      *error = "platform " + p.name + ": its prefix " + p.root + " is the bridge's prefix " + c.prefix +
               " or above it";
      return false;
    }
    // Comparing with the earlier platforms meets each pair once. Names are compared first so that
    // a repeated name is reported as such and not as a clash of topics. Different names under the
    // shared prefix cannot clash, because a name holds no '/'; a platform's own prefix can.
    for (size_t j = 0; j < i; ++j) {
      const PlatformConfig& q = c.platforms[j];
      if (p.name == q.name) {
        *error = "two platforms are named " + p.name;
        return false;
      }
      if (atOrAbove(p.root, q.root) || atOrAbove(q.root, p.root)) {
        *error = "platforms " + q.name + " and " + p.name + ": the topics of one (" + q.root +
                 ") and of the other (" + p.root + ") must not be one within the other";
        return false;
      }
    }
  }
  return true;
}

bool settlePassword(Settings& s, std::string* error) {
  // The environment variable comes first, then the password file, then the password key of the
  // configuration file. A variable that is set but empty still wins and leaves the password empty.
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
  // Checked here and not in apply because username and password may come from different sources in
  // either order. MQTT 3.1.1 does not allow a password without a user name.
  if (!s.c->password.empty() && s.c->username.empty()) {
    *error = "a password without a username";
    return false;
  }
  return true;
}

}  // namespace

// Hands each key = value line to take, and each [heading] to section if one was given. Reading
// stops at the first line that is refused, and the callback's reason is reported behind
// "FILE:LINE: ". What earlier lines set stays set.
bool readKeyValueFile(const std::string& path, const char* what,
                      const std::function<bool(const std::string&, const std::string&, std::string*)>& take,
                      std::string* error,
                      const std::function<bool(const std::string&, int, std::string*)>& section) {
  std::string text;
  if (!readWholeFile(path, &text)) {
    *error = std::string("cannot read the ") + what + " " + path;
    return false;
  }
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    // Counted before blank lines and comments are skipped, so the number matches the line in an
    // editor.
    ++number;
    line = trim(line);
    // '#' starts a comment only at the beginning of a line; later in the line it belongs to the
    // value, so a password may contain it.
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    std::string where = path + ":" + std::to_string(number) + ": ";
    // Without a section callback, a line that starts with '[' is treated like any other and needs
    // an '='.
    if (section && line.front() == '[') {
      std::string why;
      if (line.back() != ']') {
        *error = where + "expected [section]";
        return false;
      }
      // A lone "[" has failed the test for ']' above, so the line has at least two characters and
      // size() - 2 cannot wrap around.
      if (!section(trim(line.substr(1, line.size() - 2)), number, &why)) {
        *error = where + why;
        return false;
      }
      continue;
    }
    if (eq == std::string::npos) {
      *error = where + "expected key = value";
      return false;
    }
    std::string why;
    // The first '=' is the separator and further ones belong to the value: "password = a=b" gives
    // "a=b".
    if (!take(trim(line.substr(0, eq)), trim(line.substr(eq + 1)), &why)) {
      *error = where + why;
      return false;
    }
  }
  return true;
}

// parseCommands looks the words of the commands setting up in this table. A new command also needs
// its name in that function's error message and in the usage text, which both list the names by
// hand.
const CommandName kCommandTopics[7] = {
    {"place", kCmdPlace},
    {"remove", kCmdRemove},
    {"bypass", kCmdBypass},
    {"place_gx204", kCmdPlaceGx204},
    {"bypass_gx204", kCmdBypassGx204},
    {"machinelist", kCmdMachinelist},
    {"areainfo", kCmdAreainfo},
};

// The defaults are written out here as text and not read from BridgeConfig, so a changed default
// has to be changed here as well.
const char* bridgeUsage() {
  return "usage: sdk4200-bridge [--config FILE] [--KEY VALUE]...\n"
         "Connects to an alarm management platform through the library and publishes every message\n"
         "to an MQTT broker as UTF-8 JSON, keeping each in an outbox on disk until the broker has it;\n"
         "takes commands from the broker. Every setting of the file is also an option: key_name is\n"
         "--key-name.\n"
         "\n"
         "  --config FILE              key = value lines, # comments\n"
         "  --platform HOST:PORT       the platform, dotted IPv4 (default 127.0.0.1:4200)\n"
         "  --platform NAME=HOST:PORT  one of several platforms (repeated), its topics under\n"
         "                             PREFIX/NAME; in the file: [platform] sections\n"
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
  Settings s;
  s.c = config;
  // The files are read in a pass of their own, so the options win even when they stand before
  // --config on the command line.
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
      // Only noted for the caller to act on. The remaining arguments are still parsed and the
      // settings still checked, so the call can fail even with --help given.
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
      // Applies when the option is the last argument or another option follows. Otherwise the next
      // argument is taken as its value, as for any other option.
      value = "yes";
    } else if (i + 1 >= argc) {
      *error = arg + " needs a value";
      return false;
    } else {
      value = argv[++i];
    }
    // The file was read in the first pass. This skip comes after the value has been taken, or else
    // the file's path would be met next as an unexpected argument.
    if (arg == "--config") continue;
    std::string key = arg.substr(2);
    // Turns the option spelling into the key of the file, --platform-timeout into
    // platform_timeout. The value is left alone.
    for (char& ch : key)
      if (ch == '-') ch = '_';
    if (key == "platform") {
      s.cliPlatforms.push_back(value);  // repeated: one platform each
      continue;
    }
    if (!apply(s, key, value, true, error)) return false;
  }
  // The TLS checks wait until here because one of the paths may come from the file and another
  // from an option.
  if (config->tlsCertFile.empty() != config->tlsKeyFile.empty()) {
    *error = "tls_cert_file and tls_key_file go together";
    return false;
  }
  if (!config->tlsCertFile.empty() && config->tlsCaFile.empty()) {
    *error = "tls_cert_file needs tls_ca_file, the CA that signed the broker's certificate";
    return false;
  }
  // These run last because they need the final prefix, defaults and username. The first that fails
  // stops the rest, so *error holds the reason of that one alone.
  return settlePlatforms(s, error) && settlePassword(s, error) && settleFeatures(&config->features, error);
}

}  // namespace bridge
