/*
 * Turns counts bumped as the bridge runs, and a snapshot of gauges passed in by the caller, into
 * Prometheus text and a health verdict. Message and connect counts are atomics kept per platform,
 * while command results and their latency histogram share one mutex. Rendering writes each
 * metric's header and then its samples, and takes that mutex only for the command figures at the
 * end. Health is judged from the snapshot alone; its stall time is the kind of figure the progress
 * watch yields, provided that watch is updated regularly.
 */
#include "metrics.h"

#include <cstdio>

#include "json.h"

namespace bridge {

namespace {

// Upper bounds in seconds, in ascending order. The bucket vector has one slot per bound, at the
// same index.
const double kLatencyBounds[] = {0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5};
// Must follow the order of MessageKind, because message() counts at the enumerator's value and
// text() reads the name at that same index. A new kind needs a name here and a larger kKinds.
const char* const kKindNames[] = {"system", "alarm", "machine", "cidinfo", "answer", "unreadable"};

void line(std::string* out, const char* name, const std::string& labels, double value) {
  // Seventeen significant digits let a double be read back exactly; whole counts still print
  // without a decimal point.
  char number[64];
  std::snprintf(number, sizeof number, "%.17g", value);
  *out += std::string(name) + (labels.empty() ? "" : "{" + labels + "}") + " " + number + "\n";
}

void head(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

// A label value: backslash, quote and newline escaped.
std::string label(const std::string& v) {
  std::string out;
  for (char c : v) {
    // The backslash goes in first and the character itself follows below, so a"b becomes a\"b.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      // Skips the append below: a raw newline would end the sample in the middle of its label.
      continue;
    }
    out += c;
  }
  return out;
}

// Labels joined.
std::string with(const std::string& a, const std::string& b) {
  // The comma appears only between two non-empty parts, so a platform without a name leaves no
  // stray one.
  return a.empty() ? b : b.empty() ? a : a + "," + b;
}

}  // namespace

// The vector gets its full size here because its elements hold atomics, which can be neither
// copied nor moved. A platform's position in the names is the index that message() and
// platformConnected() expect, unchecked.
Metrics::Metrics(const std::vector<std::string>& platformNames) : platforms_(platformNames.size()) {
  for (size_t i = 0; i < platformNames.size(); ++i)
    if (!platformNames[i].empty()) platforms_[i].label = "platform=\"" + label(platformNames[i]) + "\"";
}

void Metrics::command(const std::string& result, double seconds) {
  std::lock_guard<std::mutex> lock(commandMutex_);
  ++commandResults_[result];
  if (latencyBuckets_.empty()) latencyBuckets_.assign(sizeof kLatencyBounds / sizeof kLatencyBounds[0], 0);
  // Buckets are cumulative: 0.03 s raises the five from 0.05 up, while 7 s raises none and shows
  // only in the count.
  for (size_t i = 0; i < latencyBuckets_.size(); ++i)
    if (seconds <= kLatencyBounds[i]) ++latencyBuckets_[i];
  latencySum_ += seconds;
  ++latencyCount_;
}

std::string Metrics::text(const BridgeGauges& g) {
  std::string out;
  head(&out, "sdk4200_bridge_messages_total", "counter", "Messages the library delivered, by kind.");
  for (const PerPlatform& p : platforms_)
    for (size_t i = 0; i < kKinds; ++i)
      line(&out, "sdk4200_bridge_messages_total",
           with(p.label, std::string("kind=\"") + kKindNames[i] + "\""),
           static_cast<double>(p.messages[i].load()));
  head(&out, "sdk4200_bridge_outbox_entries", "gauge",
       "Entries in the outbox, not yet acknowledged by the broker.");
  line(&out, "sdk4200_bridge_outbox_entries", "", static_cast<double>(g.outboxDepth));
  head(&out, "sdk4200_bridge_outbox_max_entries", "gauge", "The outbox's cap.");
  line(&out, "sdk4200_bridge_outbox_max_entries", "", static_cast<double>(g.outboxCap));
  head(&out, "sdk4200_bridge_outbox_oldest_age_seconds", "gauge",
       "Age of the oldest entry in the outbox (0: empty).");
  // The -1 of an empty outbox would read as a negative age, so it is written as 0; 1500 ms becomes
  // 1.5.
  line(&out, "sdk4200_bridge_outbox_oldest_age_seconds", "",
       g.outboxOldestAgeMs < 0 ? 0.0 : static_cast<double>(g.outboxOldestAgeMs) / 1000.0);
  head(&out, "sdk4200_bridge_outbox_dropped_total", "counter",
       "Entries that are not alarms dropped at the cap.");
  line(&out, "sdk4200_bridge_outbox_dropped_total", "", static_cast<double>(g.dropped));
  head(&out, "sdk4200_bridge_outbox_offered_total", "counter", "Entries offered to the outbox.");
  line(&out, "sdk4200_bridge_outbox_offered_total", "", static_cast<double>(g.offered));
  head(&out, "sdk4200_bridge_outbox_removed_total", "counter",
       "Entries removed from the outbox once acknowledged or set aside.");
  line(&out, "sdk4200_bridge_outbox_removed_total", "", static_cast<double>(g.removed));
  head(&out, "sdk4200_bridge_outbox_lost_total", "counter",
       "Entries lost: the disk could not store them, or the broker refused them for good.");
  line(&out, "sdk4200_bridge_outbox_lost_total", "", static_cast<double>(g.lost));
  head(&out, "sdk4200_bridge_publishes_total", "counter", "Entries handed to the MQTT client (QoS 1).");
  line(&out, "sdk4200_bridge_publishes_total", "", static_cast<double>(g.sent));
  head(&out, "sdk4200_bridge_acknowledgements_total", "counter", "Publishes the broker acknowledged.");
  line(&out, "sdk4200_bridge_acknowledgements_total", "", static_cast<double>(g.published));
  head(&out, "sdk4200_bridge_connects_total", "counter", "Successful connects of each link.");
  for (const PerPlatform& p : platforms_)
    line(&out, "sdk4200_bridge_connects_total", with("link=\"platform\"", p.label),
         static_cast<double>(p.connects.load()));
  line(&out, "sdk4200_bridge_connects_total", "link=\"broker\"", static_cast<double>(g.brokerConnects));
  head(&out, "sdk4200_bridge_link_up", "gauge", "1 while the link is up.");
  // Gauges and labels are paired by index, so both must keep the same platform order; the double
  // bound stops at the shorter list.
  for (size_t i = 0; i < g.platforms.size() && i < platforms_.size(); ++i)
    line(&out, "sdk4200_bridge_link_up", with("link=\"platform\"", platforms_[i].label),
         g.platforms[i].up ? 1 : 0);
  line(&out, "sdk4200_bridge_link_up", "link=\"broker\"", g.brokerUp ? 1 : 0);
  head(&out, "sdk4200_bridge_open_alarms", "gauge", "Alarms in the site state not yet restored or disarmed.");
  for (size_t i = 0; i < g.platforms.size() && i < platforms_.size(); ++i)
    line(&out, "sdk4200_bridge_open_alarms", platforms_[i].label,
         static_cast<double>(g.platforms[i].openAlarms));
  // Held until the return, so that buckets, sum and count agree with each other; command() waits
  // meanwhile.
  std::lock_guard<std::mutex> lock(commandMutex_);
  head(&out, "sdk4200_bridge_commands_total", "counter", "Commands taken from the broker, by result.");
  for (const auto& r : commandResults_)
    line(&out, "sdk4200_bridge_commands_total", "result=\"" + label(r.first) + "\"",
         static_cast<double>(r.second));
  head(&out, "sdk4200_bridge_command_seconds", "histogram", "Time from taking a command to its result.");
  for (size_t i = 0; i < sizeof kLatencyBounds / sizeof kLatencyBounds[0]; ++i) {
    char bound[32];
    // The short form gives le="0.1", where line()'s format would give 0.10000000000000001.
    std::snprintf(bound, sizeof bound, "%g", kLatencyBounds[i]);
    // Until the first command the bucket vector is empty, and each bound is reported as 0.
    line(&out, "sdk4200_bridge_command_seconds_bucket", std::string("le=\"") + bound + "\"",
         latencyBuckets_.empty() ? 0.0 : static_cast<double>(latencyBuckets_[i]));
  }
  // The +Inf bucket must equal the total count, so it is taken from there and not stored.
  line(&out, "sdk4200_bridge_command_seconds_bucket", "le=\"+Inf\"", static_cast<double>(latencyCount_));
  line(&out, "sdk4200_bridge_command_seconds_sum", "", latencySum_);
  line(&out, "sdk4200_bridge_command_seconds_count", "", static_cast<double>(latencyCount_));
  return out;
}

// Every rule is tested even after one has failed, so the verdict lists all the causes at once.
HealthVerdict judgeHealth(const BridgeGauges& g, int stallLimitS) {
  HealthVerdict v;
  for (const PlatformGauges& p : g.platforms)
    if (!p.up)
      v.reasons.push_back(p.name.empty() ? "the platform link is down"
                                         : "the link to platform " + p.name + " is down");
  if (!g.brokerUp) v.reasons.push_back("the broker link is down");
  // The depth can exceed the cap, since alarms are kept beyond it.
  if (g.outboxDepth >= g.outboxCap)
    v.reasons.push_back("the outbox is at its cap (" + std::to_string(g.outboxDepth) + " entries)");
  // An idle publisher is no fault while nothing waits. The limit is widened before the
  // multiplication to avoid int overflow, and is strict: with 60 s, 60000 ms still passes and
  // 60001 fails.
  if (g.outboxDepth > 0 && g.stalledMs > static_cast<int64_t>(stallLimitS) * 1000)
    v.reasons.push_back("the publisher has published nothing for " + std::to_string(g.stalledMs / 1000) +
                        " s with " + std::to_string(g.outboxDepth) + " entries waiting");
  v.healthy = v.reasons.empty();
  return v;
}

std::string HealthVerdict::json() const {
  std::string out = std::string("{\"healthy\":") + (healthy ? "true" : "false") + ",\"reasons\":[";
  for (size_t i = 0; i < reasons.size(); ++i) {
    if (i) out += ",";
    tools::appendJsonString(reasons[i], &out);
  }
  return out + "]}";
}

void ProgressWatch::update(int64_t published, int64_t queued, int64_t nowMs) {
  // A changed count or an empty queue restarts the clock. With 3 entries queued and the count at 5
  // at both 1000 and 4000 ms, the time stays at 1000 and the stall is 3000. The initial -1 makes
  // the first call count as progress even when nothing has been published.
  if (published != lastPublished_.load() || queued == 0) lastProgressMs_.store(nowMs);
  lastPublished_.store(published);
}

int64_t ProgressWatch::stalledMs(int64_t nowMs) const {
  // Read once, so that the zero test and the subtraction use the same value while another thread
  // may update it. Zero means no progress time is stored yet, which is reported as no stall.
  int64_t last = lastProgressMs_.load();
  return last == 0 ? 0 : nowMs - last;
}

}  // namespace bridge
