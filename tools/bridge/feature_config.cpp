/*
 * Checks the bridge's feature settings and fills FeatureConfig in two steps. applyFeatureSetting
 * takes one key and value at a time and either stores the value or gives a reason. settleFeatures
 * has to run after the last setting, because it weighs settings against each other and reads the
 * user codes file whose path was stored before. The keys themselves can therefore come in any
 * order.
 */
#include "feature_config.h"

#include "bridge_config.h"
#include "text_parse.h"

namespace bridge {

namespace {

// Both bounds are inclusive. *out is written only on success, so a refused value leaves the
// earlier setting in place.
bool seconds(const std::string& value, int64_t min, int64_t max, int* out, std::string* why) {
  int64_t n = 0;
  if (!tools::parseInt(value, min, max, &n)) {
    *why = "takes a whole number of seconds from " + std::to_string(min) + " to " + std::to_string(max) +
           ", not \"" + value + "\"";
    return false;
  }
  *out = static_cast<int>(n);
  return true;
}

}  // namespace

bool httpBuiltIn() {
#ifdef SDK_BRIDGE_HTTP
  return true;
#else
  return false;
#endif
}

bool applyFeatureSetting(FeatureConfig* c, const std::string& key, const std::string& value, bool* known,
                         std::string* why) {
  *known = true;
  if (key == "http") {
    if (value == "no" || value == "off") {
      c->httpHost.clear();
      return true;
    }
    // PORT alone is 127.0.0.1:PORT: the page and the figures stay on this
    // machine unless an address is given.
    size_t colon = value.rfind(':');
    // With no colon the whole value is the port: "8080" keeps the default host and gives port
    // 8080. Otherwise the last colon splits the two.
    std::string host = colon == std::string::npos ? "127.0.0.1" : value.substr(0, colon);
    int32_t port = 0;
    if (!tools::parseInt32(colon == std::string::npos ? value : value.substr(colon + 1), 1, 65535, &port) ||
        !tools::isDottedIpv4(host)) {
      *why = "takes HOST:PORT with a dotted IPv4 address (127.0.0.1:8080), or a port, not \"" + value + "\"";
      return false;
    }
    // Tested after the syntax, so a malformed value gets its own message. "no" has returned by
    // now, so switching HTTP off works in every build.
    if (!httpBuiltIn()) {
      *why = "is not available: this bridge was built without libmicrohttpd (Debian: libmicrohttpd-dev)";
      return false;
    }
    c->httpHost = host;
    c->httpPort = port;
    return true;
  }
  if (key == "site_state") {
    if (value == "yes" || value == "on" || value == "true") {
      c->siteState = true;
    } else if (value == "no" || value == "off" || value == "false") {
      c->siteState = false;
    } else {
      *why = "takes yes or no, not \"" + value + "\"";
      return false;
    }
    return true;
  }
  if (key == "health_stall") return seconds(value, 1, 86400, &c->healthStallS, why);
  if (key == "command_max_age") return seconds(value, 0, 86400, &c->commandMaxAgeS, why);
  if (key == "ha_discovery") {
    if (value == "no" || value == "off" || value == "false") {
      c->haPrefix.clear();
    } else if (value == "yes" || value == "on" || value == "true") {
      c->haPrefix = "homeassistant";
    } else if (value.empty() || value.find_first_of("+#") != std::string::npos || value.front() == '/' ||
               value.back() == '/') {
      *why = "takes yes, no or a topic prefix without '+', '#' or a leading or trailing '/', not \"" + value +
             "\"";
      return false;
    } else {
      c->haPrefix = value;
    }
    return true;
  }
  if (key == "user_codes_file") {
    c->userCodesFile = value;
    return true;
  }
  *known = false;
  return false;
}

bool settleFeatures(FeatureConfig* c, std::string* error) {
  // Starting empty keeps a second call from meeting its own earlier entries as duplicates.
  c->userCodes.clear();
  if (!c->haPrefix.empty() && !c->siteState) {
    *error = "ha_discovery needs the site state (site_state = yes)";
    return false;
  }
  if (c->userCodesFile.empty()) return true;
  bool ok = readKeyValueFile(
      c->userCodesFile, "user codes file",
      [c](const std::string& key, const std::string& code, std::string* why) {
        int32_t user = 0;
        if (!tools::parseInt32(key, 0, 255, &user) || code.empty()) {
          *why = "expected USER = CODE, a user from 0 to 255";
          return false;
        }
        // emplace leaves an existing entry alone and reports it, so a repeated user is an error
        // instead of the last line winning.
        if (!c->userCodes.emplace(user, code).second) {
          *why = "user " + std::to_string(user) + " twice";
          return false;
        }
        return true;
      },
      error);
  if (!ok) return false;
  // A file that is named must yield a code; only an empty setting means no codes.
  if (c->userCodes.empty()) {
    *error = "the user codes file " + c->userCodesFile + " holds no code";
    return false;
  }
  return true;
}

}  // namespace bridge
