// The settings of the bridge's features beyond carrying messages: the
// HTTP side (/metrics, /health, the status page), Home Assistant
// discovery and the safety of commands. Read by the same file and options
// as the rest of the settings (bridge_config.h).
#ifndef SDK4200_BRIDGE_FEATURE_CONFIG_H
#define SDK4200_BRIDGE_FEATURE_CONFIG_H

#include <map>
#include <string>

namespace bridge {

struct FeatureConfig {
  bool siteState = true;  // keep and publish the site state
  std::string httpHost;   // empty: no HTTP side
  int httpPort = 0;
  int healthStallS = 30;    // the publisher may make no progress for this long while entries wait
  std::string haPrefix;     // empty: no Home Assistant discovery
  int commandMaxAgeS = 30;  // a command whose time is older is refused as stale; 0: no bound
  std::string userCodesFile;
  std::map<int, std::string> userCodes;  // user number -> code; never logged
};

// True when key is one of these settings (*known), with false and the
// reason in why for a bad value.
bool applyFeatureSetting(FeatureConfig* c, const std::string& key, const std::string& value, bool* known,
                         std::string* why);
// What needs files read once all settings are in: the user codes.
bool settleFeatures(FeatureConfig* c, std::string* error);

// Built with the HTTP side (libmicrohttpd found at configure time).
bool httpBuiltIn();

}  // namespace bridge

#endif  // SDK4200_BRIDGE_FEATURE_CONFIG_H
