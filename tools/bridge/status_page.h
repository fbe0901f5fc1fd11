// What the bridge's HTTP side answers: /metrics, /health, /api/state and
// the status page (/, /status.js, /status.css), all from the bridge alone:
// the page fetches nothing from elsewhere and polls /api/state.
#ifndef SDK4200_BRIDGE_STATUS_PAGE_H
#define SDK4200_BRIDGE_STATUS_PAGE_H

#include <functional>
#include <string>
#include <vector>

#include "http_server.h"
#include "metrics.h"
#include "site_state.h"

namespace bridge {

// A platform's part of the page: its name (empty for the one platform
// without a name) and its site state.
struct StatusPlatform {
  std::string name;
  SiteState* site = nullptr;
};

struct StatusSources {
  std::function<BridgeGauges()> gauges;
  Metrics* metrics = nullptr;
  std::vector<StatusPlatform> platforms;  // in the order of the gauges' platforms
  int stallLimitS = 30;
  std::string prefix;
};

HttpResponse answerRequest(const StatusSources& sources, const std::string& path);

}  // namespace bridge

#endif  // SDK4200_BRIDGE_STATUS_PAGE_H
