// What the bridge's HTTP side answers: /metrics, /health, /api/state and
// the status page (/, /status.js, /status.css), all from the bridge alone:
// the page fetches nothing from elsewhere and polls /api/state.
#ifndef SDK4200_BRIDGE_STATUS_PAGE_H
#define SDK4200_BRIDGE_STATUS_PAGE_H

#include <functional>
#include <string>

#include "http_server.h"
#include "metrics.h"
#include "site_state.h"

namespace bridge {

struct StatusSources {
  std::function<BridgeGauges()> gauges;
  Metrics* metrics = nullptr;
  SiteState* site = nullptr;
  int stallLimitS = 30;
  std::string prefix;
};

HttpResponse answerRequest(const StatusSources& sources, const std::string& path);

}  // namespace bridge

#endif  // SDK4200_BRIDGE_STATUS_PAGE_H
