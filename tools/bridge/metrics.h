// The bridge's figures for /metrics (Prometheus text format) and the rules
// of /health: both from counters that the bridge's threads bump and from
// the state of its links and its outbox at the time of the request.
#ifndef SDK4200_BRIDGE_METRICS_H
#define SDK4200_BRIDGE_METRICS_H

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "library_message.h"

namespace bridge {

// One platform's part of the gauges.
struct PlatformGauges {
  std::string name;  // empty: the one platform without a name
  bool up = false;
  int64_t openAlarms = 0;
};

// What the figures and the health rules read at the time of a request.
struct BridgeGauges {
  std::vector<PlatformGauges> platforms;  // in the settings' order
  bool brokerUp = false;
  int64_t outboxDepth = 0;
  int64_t outboxCap = 0;
  int64_t outboxOldestAgeMs = -1;  // -1: empty
  int64_t dropped = 0;
  int64_t offered = 0;    // entries offered to the outbox since the start
  int64_t removed = 0;    // acknowledged (or set aside) and removed
  int64_t lost = 0;       // could not be stored, or the broker refused them for good
  int64_t sent = 0;       // handed to the MQTT client
  int64_t published = 0;  // acknowledged by the broker
  int64_t brokerConnects = 0;
  int64_t stalledMs = 0;  // since the publisher last made progress while entries waited
};

// The platforms' series carry a platform label when they have names; the
// one platform without a name has the series of old.
class Metrics {
 public:
  explicit Metrics(const std::vector<std::string>& platformNames);
  void message(size_t platform, MessageKind kind) {
    platforms_[platform].messages[static_cast<size_t>(kind)].fetch_add(1);
  }
  void platformConnected(size_t platform) { platforms_[platform].connects.fetch_add(1); }
  // A command's result and how long the bridge took to produce it.
  void command(const std::string& result, double seconds);

  std::string text(const BridgeGauges& g);

 private:
  static constexpr size_t kKinds = 6;
  struct PerPlatform {
    std::string label;  // "platform=\"NAME\"", or empty
    std::array<std::atomic<int64_t>, kKinds> messages{};
    std::atomic<int64_t> connects{0};
  };
  std::vector<PerPlatform> platforms_;  // sized once, never moved
  std::mutex commandMutex_;             // the two below
  std::map<std::string, int64_t> commandResults_;
  std::vector<int64_t> latencyBuckets_;  // cumulative counts per bound, filled on first use
  double latencySum_ = 0;
  int64_t latencyCount_ = 0;
};

// Whether the bridge is doing its work: every rule that fails, in words.
struct HealthVerdict {
  bool healthy = true;
  std::vector<std::string> reasons;
  std::string json() const;
};
HealthVerdict judgeHealth(const BridgeGauges& g, int stallLimitS);

// The publisher's progress: it has made some while entries were published,
// or while there was nothing to publish.
class ProgressWatch {
 public:
  void update(int64_t published, int64_t queued, int64_t nowMs);
  int64_t stalledMs(int64_t nowMs) const;

 private:
  std::atomic<int64_t> lastPublished_{-1};
  std::atomic<int64_t> lastProgressMs_{0};
};

}  // namespace bridge

#endif  // SDK4200_BRIDGE_METRICS_H
