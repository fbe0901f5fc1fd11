// sdk4200-bridge: connects to the platform through the library and
// publishes every message it delivers to an MQTT broker, through an outbox
// on disk; takes commands back from the broker.
//
// Threads: the library's threads run the callback, which stores each
// message in the outbox and returns; the broker link's thread publishes
// the outbox and runs the commands; the main thread waits for a signal,
// asks for the dictionary after each connect and writes the health line.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "SDK4200Client.h"
#include "bridge_config.h"
#include "bridge_log.h"
#include "broker_link.h"
#include "commands.h"
#include "library_message.h"
#include "outbox.h"
#include "payloads.h"

#include <mosquitto.h>

namespace {

using namespace bridge;

constexpr int kStopDrainMs = 2000;
constexpr int64_t kCidDelayMs = 1000;  // the platform sends its dictionary right after the connect
constexpr int kCidTries = 15;
constexpr int64_t kNoteMs = 5000;

CommandExports libraryExports() {
  return {vexa_pax4200_client_operate_place,        vexa_pax4200_client_operate_remove,
          vexa_pax4200_client_operate_bypass,       vexa_pax4200_client_operate_place_gx204,
          vexa_pax4200_client_operate_bypass_gx204, vexa_pax4200_client_get_machinelist,
          vexa_pax4200_client_get_machine_areainfo};
}

class Bridge {
 public:
  explicit Bridge(const BridgeConfig& config)
      : config_(config),
        commands_(libraryExports()),
        broker_(config, outbox_, [this](const std::string& name, const std::string& body, bool retained) {
          onCommand(name, body, retained);
        }) {}

  int run();
  void onLibraryMessage(const char* text, int length);

 private:
  void onCommand(const std::string& name, const std::string& body, bool retained);
  void publishLink(const std::string& bridgeState, const std::string& note);
  void store(const Publication& p, bool mayWait);
  int64_t lostTotal() const;
  void queryDictionary(int64_t nowMs);
  void healthLine();

  const BridgeConfig config_;
  Outbox outbox_;
  CommandRunner commands_;
  BrokerLink broker_;

  std::atomic<int64_t> messagesIn_{0};
  std::atomic<bool> platformUp_{false};
  std::atomic<int64_t> lastNoteMs_{0};

  std::mutex linkMutex_;  // link_, and the order of link entries in the outbox
  LinkState link_;

  std::mutex cidMutex_;  // cidEntries_, cidDueAtMs_, cidTries_, lastCid_
  std::vector<tools::JsonValue> cidEntries_;
  int64_t cidDueAtMs_ = 0;  // 0: no query due
  int cidTries_ = 0;
  std::string lastCid_;
};

Bridge* g_bridge = nullptr;

void SDK4200_STDCALL onMessage(const char* text, int length) {
  if (g_bridge) g_bridge->onLibraryMessage(text, length);
}

void Bridge::store(const Publication& p, bool mayWait) {
  AppendResult r = outbox_.append(p.topic, p.members, p.alarm, p.retain, mayWait);
  // Said at most every few seconds: at the cap every new message drops one.
  const int64_t now = unixMsNow();
  int64_t last = lastNoteMs_.load();
  if ((r.dropped > 0 || r.lost > 0 || r.overCap) && now - last >= kNoteMs &&
      lastNoteMs_.compare_exchange_strong(last, now)) {
    if (r.lost > 0) {
      publishLink("", "the outbox could not store a message: it was lost");
    } else {
      logWarn("outbox: full: entries that are not alarms are dropped (" +
              std::to_string(outbox_.droppedTotal()) + " since the start), alarms are kept beyond the cap (" +
              std::to_string(outbox_.count()) + " entries)");
      publishLink(
          "", "the outbox was full: entries that are not alarms were dropped, alarms kept beyond the cap");
    }
  }
}

int64_t Bridge::lostTotal() const { return outbox_.lostTotal() + broker_.unpublishable(); }

void Bridge::publishLink(const std::string& bridgeState, const std::string& note) {
  std::lock_guard<std::mutex> lock(linkMutex_);
  const int64_t now = unixMsNow();
  if (!bridgeState.empty()) link_.bridge = bridgeState;
  bool up = platformUp_.load();
  if (up != link_.platformUp || link_.sinceMs == 0) link_.sinceMs = now;
  link_.platformUp = up;
  link_.dropped = outbox_.droppedTotal();
  link_.lost = lostTotal();
  link_.note = note;
  Publication p = linkPublication(config_.prefix, link_, now);
  AppendResult r = outbox_.append(p.topic, p.members, false, true, false);
  // Published again at each broker connect ahead of the backlog, under
  // number 0: a copy of state, never a message a subscriber has to count.
  // When the outbox could not take it (a full disk), the copy goes out
  // at once, so that the loss is told.
  broker_.setLinkPayload("{\"seq\":0,\"epoch\":\"" + outbox_.epoch() + "\"," + p.members + "}", r.seq == 0);
}

void Bridge::onLibraryMessage(const char* text, int length) {
  const int64_t now = unixMsNow();
  messagesIn_.fetch_add(1);
  LibraryMessage m = readLibraryMessage(text, length);
  if (m.kind == MessageKind::System) {
    int status = 0;
    const tools::JsonValue* s = m.fields.find("status");
    if (s) tools::jsonInt32(*s, &status);
    if (status == -1) {
      Publication p;
      p.topic = config_.prefix + "/cmd/result";
      p.members = commands_.refused(now);
      store(p, true);
      return;
    }
    platformUp_.store(status == 1);
    logInfo(status == 1 ? "platform: connected" : "platform: link down");
    publishLink("", "");
    if (status == 1) {
      std::lock_guard<std::mutex> lock(cidMutex_);
      cidDueAtMs_ = now + kCidDelayMs;
      cidTries_ = 0;
    }
    return;
  }
  if (m.kind == MessageKind::CidInfo) {
    std::lock_guard<std::mutex> lock(cidMutex_);
    cidEntries_.push_back(std::move(m.fields));
    return;
  }
  if (m.kind == MessageKind::Unreadable)
    logWarn("a message the bridge cannot read (" + m.error + "): published as is");
  Publication p;
  // Everything from the platform may wait for a disk that refuses it,
  // holding the platform back rather than losing it.
  if (publicationFor(config_.prefix, m, now, &p)) store(p, true);
}

void Bridge::onCommand(const std::string& name, const std::string& body, bool retained) {
  Publication p;
  p.topic = config_.prefix + "/cmd/result";
  if (retained)
    logWarn("a retained message on " + p.topic.substr(0, p.topic.size() - 6) + name + ": not carried out");
  bool enabled = false;
  for (const CommandName& c : kCommandTopics)
    enabled = enabled || (name == c.name && (config_.commands & c.bit));
  bool known = enabled;
  for (const CommandName& c : kCommandTopics) known = known || name == c.name;
  if (retained)
    p.members = commands_.retained(name, body);
  else if (known && !enabled)
    p.members = commands_.switchedOff(name, body);
  else
    p.members = commands_.run(name, body, platformUp_.load(), unixMsNow());
  logDebug("command " + name + ": " + p.members);
  store(p, false);
}

// The dictionary arrives with each connect; the library lists it on this
// thread. An empty list is asked for again a little later.
void Bridge::queryDictionary(int64_t nowMs) {
  {
    std::lock_guard<std::mutex> lock(cidMutex_);
    if (cidDueAtMs_ == 0 || nowMs < cidDueAtMs_) return;
    cidDueAtMs_ = 0;
    cidEntries_.clear();
  }
  if (!platformUp_.load()) return;
  vexa_pax4200_client_query_cidinfo();
  std::lock_guard<std::mutex> lock(cidMutex_);
  if (cidEntries_.empty()) {
    if (++cidTries_ < kCidTries) cidDueAtMs_ = nowMs + 2000;
    return;
  }
  Publication p = cidDocument(config_.prefix, cidEntries_, nowMs);
  std::string key = p.members.substr(p.members.find(",\"count\""));  // the dictionary without its time
  if (key == lastCid_) return;
  lastCid_ = key;
  logInfo("platform: the dictionary has " + std::to_string(cidEntries_.size()) + " codes");
  store(p, false);
}

void Bridge::healthLine() {
  logInfo("health: messages in " + std::to_string(messagesIn_.load()) + ", published " +
          std::to_string(broker_.published()) + ", queued " + std::to_string(outbox_.count()) + ", dropped " +
          std::to_string(outbox_.droppedTotal()) + ", lost " + std::to_string(lostTotal()) + ", broker " +
          (broker_.connected() ? "up" : "down") + ", platform " + (platformUp_.load() ? "up" : "down"));
}

int Bridge::run() {
  std::string error;
  if (!outbox_.open(config_.outboxPath, config_.outboxMaxEntries, config_.outboxFullSync, &error)) {
    logError(error);
    return 1;
  }
  int64_t queued = outbox_.count();
  if (queued > 0) logInfo("outbox: " + std::to_string(queued) + " entries from before are published first");
  outbox_.setOnAppend([this] { broker_.wakeForEntries(); });
  if (!broker_.start("sdk4200-bridge-" + outbox_.bridgeId(), &error)) {
    logError(error);
    return 1;
  }
  publishLink("up", "started");

  g_bridge = this;
  if (!vexa_pax4200_client_init(onMessage, config_.autoReconnect ? 1 : 0)) {
    logError("the library refused to start");
    broker_.stop(kStopDrainMs);
    return 1;
  }
  if (config_.form == 2) vexa_pax4200_client_set_export_type(2);
  const std::string platform = config_.platformHost + ":" + std::to_string(config_.platformPort);
  if (!vexa_pax4200_client_connect(config_.platformHost.c_str(), config_.platformPort,
                                   config_.platformTimeoutS)) {
    logWarn("platform " + platform + ": cannot connect" +
            (config_.autoReconnect ? std::string("; the library tries again")
                                   : std::string("; auto_reconnect is off")));
  } else if (config_.form == 2) {
    vexa_pax4200_client_set_export_type(2);  // now the platform hears of it too
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  int64_t nextHealth = unixMsNow() + static_cast<int64_t>(config_.healthIntervalS) * 1000;
  int signal = 0;
  while (signal <= 0) {
    timespec wait{0, 200 * 1000 * 1000};
    signal = sigtimedwait(&signals, nullptr, &wait);
    const int64_t now = unixMsNow();
    queryDictionary(now);
    if (now >= nextHealth) {
      healthLine();
      nextHealth = now + static_cast<int64_t>(config_.healthIntervalS) * 1000;
    }
  }
  logInfo(std::string("stopping (") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
  outbox_.stopWaiting();         // a callback waiting for room keeps its alarm beyond the cap
  vexa_pax4200_client_uninit();  // the library says nothing more, not even that the link is down
  g_bridge = nullptr;
  platformUp_.store(false);
  publishLink("stopped", "");
  broker_.stop(kStopDrainMs);
  healthLine();
  outbox_.close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  BridgeConfig config;
  std::string error;
  if (!loadBridgeConfig(argc, argv, &config, &error)) {
    std::fprintf(stderr, "sdk4200-bridge: %s (see sdk4200-bridge --help)\n", error.c_str());
    return 2;
  }
  if (config.help) {
    std::fputs(bridgeUsage(), stdout);
    return 0;
  }
  if (config.version) {
    std::printf("sdk4200-bridge %s\n", SDK4200CLIENT_VERSION_STRING);
    return 0;
  }
  setLogLevel(config.logLevel);
  // The signals are taken by the main thread alone, with sigtimedwait;
  // every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  mosquitto_lib_init();
  int status;
  {
    Bridge bridge(config);
    status = bridge.run();
  }
  mosquitto_lib_cleanup();
  return status;
}
