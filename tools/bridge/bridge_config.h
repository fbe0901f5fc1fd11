// The bridge's settings: a file of "key = value" lines and the same keys
// as options ("--broker-port 1883" sets broker_port); an option wins over
// the file. The password is taken from the file, from a file of its own or
// from the environment, never from the command line.
#ifndef SDK4200_BRIDGE_CONFIG_H
#define SDK4200_BRIDGE_CONFIG_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge_log.h"
#include "feature_config.h"

namespace bridge {

// The command topics, each of which can be switched off.
enum Command : unsigned {
  kCmdPlace = 1u << 0,
  kCmdRemove = 1u << 1,
  kCmdBypass = 1u << 2,
  kCmdPlaceGx204 = 1u << 3,
  kCmdBypassGx204 = 1u << 4,
  kCmdMachinelist = 1u << 5,
  kCmdAreainfo = 1u << 6,
  kCmdAll = (1u << 7) - 1,
};

// Each command's topic level and its bit.
struct CommandName {
  const char* name;
  unsigned bit;
};
extern const CommandName kCommandTopics[7];

// One platform of the bridge: its address, how the library talks to it,
// and where its topics go.
struct PlatformConfig {
  std::string name;                // empty: the one platform of the platform key, with the topics of old
  std::string host = "127.0.0.1";  // dotted IPv4, as the library takes it
  int port = 4200;
  int timeoutS = 3;
  bool autoReconnect = true;
  int form = 1;           // the library's message form: 1 JSON, 2 XML
  std::string root;       // the first levels of its topics: PREFIX, its own prefix, or PREFIX/NAME
  std::string ownPrefix;  // as set in its section; empty: PREFIX/NAME
};

struct BridgeConfig {
  // The platform and library settings of the platform key, and the
  // defaults of the [platform] sections.
  std::string platformHost = "127.0.0.1";  // dotted IPv4, as the library takes it
  int platformPort = 4200;
  int platformTimeoutS = 3;
  bool autoReconnect = true;
  int form = 1;  // the library's message form: 1 JSON, 2 XML
  // Every platform, in the order of the settings: one without a name when
  // the platform key (or one --platform HOST:PORT) gives it, else one per
  // [platform] section or --platform NAME=HOST:PORT.
  std::vector<PlatformConfig> platforms;
  // The platforms have names: topics under each one's root, and the
  // bridge's own state on PREFIX/link.
  bool named() const { return !platforms.empty() && !platforms.front().name.empty(); }

  std::string brokerHost = "127.0.0.1";
  int brokerPort = 1883;
  std::string clientId;  // empty: sdk4200-bridge-<the outbox's id>
  std::string username;
  std::string password;  // never logged
  std::string tlsCaFile;
  std::string tlsCertFile;
  std::string tlsKeyFile;
  int keepaliveS = 30;
  int mqttVersion = 4;  // 4: MQTT 3.1.1, 5: MQTT 5

  std::string prefix = "sdk4200";
  std::string outboxPath = "sdk4200-bridge-outbox.db";
  int64_t outboxMaxEntries = 1000000;
  bool outboxFullSync = false;  // every commit on the disk before the callback returns
  unsigned commands = kCmdAll;
  LogLevel logLevel = LogLevel::Info;
  int healthIntervalS = 60;
  FeatureConfig features;
  // The library's daily log: its folder (empty: SDK4200_LOG_DIR when that
  // is set, else the outbox's folder) and the days a daily log is kept.
  std::string libraryLogDir;
  int libraryLogDays = 14;  // 0: kept for ever

  bool help = false;
  bool version = false;
};

const char* bridgeUsage();

// Reads a file of "key = value" lines (# comments, blank lines) and hands
// each pair to take, which says why it refuses one; with section, a
// "[name]" line goes to it with its line number. False with the file, the
// line and the reason in error; a line is never repeated in it.
bool readKeyValueFile(const std::string& path, const char* what,
                      const std::function<bool(const std::string&, const std::string&, std::string*)>& take,
                      std::string* error,
                      const std::function<bool(const std::string&, int, std::string*)>& section = {});

// Reads --config FILE first, then the other options. The password comes
// from the environment variable SDK4200_BRIDGE_PASSWORD when it is set,
// else from password_file, else from the file's password key. False with
// the reason in error.
bool loadBridgeConfig(int argc, char** argv, BridgeConfig* config, std::string* error);

}  // namespace bridge

#endif  // SDK4200_BRIDGE_CONFIG_H
