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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SDK4200Client.h"
#include "bridge_config.h"
#include "bridge_log.h"
#include "broker_link.h"
#include "command_safety.h"
#include "commands.h"
#include "ha_discovery.h"
#include "library_message.h"
#include "metrics.h"
#include "outbox.h"
#include "payloads.h"
#include "site_state.h"
#include "status_page.h"
#ifdef SDK_BRIDGE_HTTP
#include "http_server.h"
#endif

#include <mosquitto.h>
#include <sqlite3.h>

namespace {

using namespace bridge;

constexpr int kStopDrainMs = 2000;
constexpr int kCallbackExitMs = 5000;
constexpr int64_t kCidDelayMs = 1000;  // the platform sends its dictionary right after the connect
constexpr int kCidTries = 15;
constexpr int64_t kNoteMs = 5000;
constexpr int64_t kSilenceWarnMs = 10000;
constexpr int64_t kPruneEveryMs = 3600 * 1000;
constexpr int64_t kCompactMs = 1000;       // the site state's journal folded into its rows
constexpr int64_t kStatePublishMs = 1000;  // each entity's state published at most this often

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
  void store(const Publication& p, bool mayWait, const StateChange* change = nullptr);
  int64_t lostTotal() const;
  void queryDictionary(int64_t nowMs);
  void healthLine();
  void countIn(MessageKind kind);
  void watchSilence(int64_t nowMs);
  void logSettings() const;
  void placeLibraryLog();
  void pruneLibraryLogs();
  void publishSiteState();
  void onHaMessage(const std::string& topic, const std::string& body, bool retained);
  [[maybe_unused]] BridgeGauges gauges();  // for the HTTP side, when it is built
  int64_t oldestEntryAgeMs(int64_t nowMs);

  const BridgeConfig config_;
  Outbox outbox_;
  SiteState site_;
  int64_t brokerConnects_ = -1;  // main thread: the broker session the state was last published in
  Metrics metrics_;
  ProgressWatch progress_;
  std::unique_ptr<HaDiscovery> ha_;    // null: discovery off
  std::atomic<bool> haResend_{false};  // Home Assistant came online, or the dictionary changed
  std::vector<std::string> cidCodes_;  // under cidMutex_: the event types of the event entities
  std::mutex oldestMutex_;             // the oldest entry's number and when it was first seen so
  int64_t oldestSeq_ = 0, oldestSeenMs_ = 0;
  CommandRunner commands_;
  BrokerLink broker_;
#ifdef SDK_BRIDGE_HTTP
  HttpServer http_;  // last: gone first, as its requests read the members above
#endif

  // The library's messages by kind, for the health line.
  std::atomic<int64_t> messagesIn_{0};
  std::atomic<int64_t> alarmsIn_{0}, statusesIn_{0}, answersIn_{0}, cidIn_{0}, linkIn_{0}, refusalsIn_{0},
      unreadableIn_{0};
  // The platform link's last connect, and the last message from the
  // platform itself (not the library's word on the link).
  std::atomic<int64_t> connectedAtMs_{0};
  std::atomic<int64_t> lastHeardMs_{0};
  bool silenceWarned_ = false;  // the main thread's
  std::atomic<bool> platformUp_{false};
  std::atomic<int64_t> lastNoteMs_{0};

  std::mutex linkMutex_;  // link_, and the order of link entries in the outbox
  LinkState link_;

  std::mutex cidMutex_;  // cidEntries_, cidDueAtMs_, cidTries_, lastCid_
  std::vector<tools::JsonValue> cidEntries_;
  int64_t cidDueAtMs_ = 0;  // 0: no query due
  int cidTries_ = 0;
  std::string lastCid_;

  int64_t queuedAtStart_ = 0;
  std::string libraryLogDir_;
};

std::atomic<Bridge*> g_bridge{nullptr};
std::atomic<int> g_inCallback{0};  // callbacks running in the bridge

void SDK4200_STDCALL onMessage(const char* text, int length) {
  g_inCallback.fetch_add(1);
  if (Bridge* b = g_bridge.load()) b->onLibraryMessage(text, length);
  g_inCallback.fetch_sub(1);
}

void Bridge::store(const Publication& p, bool mayWait, const StateChange* change) {
  AppendResult r = change && !change->empty()
                       ? outbox_.append(p.topic, p.members, p.alarm, p.retain, mayWait,
                                        [this, change](sqlite3* db) { return site_.storeIn(db, *change); })
                       : outbox_.append(p.topic, p.members, p.alarm, p.retain, mayWait);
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
  metrics_.message(m.kind);
  countIn(m.kind);
  // The dictionary's entries are the library's answer to the bridge's own
  // query, from what it kept of an earlier connect: no word from the platform.
  if (m.kind != MessageKind::System && m.kind != MessageKind::CidInfo) lastHeardMs_.store(now);
  if (m.kind == MessageKind::System) {
    int status = 0;
    const tools::JsonValue* s = m.fields.find("status");
    if (s) tools::jsonInt32(*s, &status);
    if (status == -1) {
      refusalsIn_.fetch_add(1);
      lastHeardMs_.store(now);
      Publication p;
      p.topic = config_.prefix + "/cmd/result";
      p.members = commands_.refused(now);
      store(p, true);
      return;
    }
    linkIn_.fetch_add(1);
    platformUp_.store(status == 1);
    if (status == 1) {
      metrics_.platformConnected();
      connectedAtMs_.store(now);
      logInfo("platform: connected");
    } else if (config_.autoReconnect) {
      // The library's own schedule: the bridge cannot see its packets, so
      // it names the rule rather than a time.
      logInfo(
          "platform: link down; the library connects again 18 to 21 s after the last packet it had from the "
          "platform, then 18 s after each try that fails (a try waits up to 6 s), until it is back");
    } else {
      logWarn("platform: link down; auto_reconnect is off: the library does not connect again");
    }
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
  // The state's rows go to the disk in the message's own transaction.
  const StateChange change = config_.features.siteState ? site_.change(m, now) : StateChange();
  if (publicationFor(config_.prefix, m, now, &p)) {
    // Everything from the platform may wait for a disk that refuses it,
    // holding the platform back rather than losing it.
    store(p, true, &change);
  } else {
    site_.store(change);
  }
}

// Each entity's latest state once a second at most, however many
// messages changed it meanwhile; all of it again after a broker
// connect, as a broker without persistence forgets retained messages.
void Bridge::publishSiteState() {
  const bool up = broker_.connected();
  const int64_t connects = broker_.connects();
  const bool fresh = up && connects != brokerConnects_;  // a new broker session since the last round
  brokerConnects_ = up ? connects : -1;
  if (!up || !config_.features.siteState) return;
  if (fresh) site_.markAllChanged();
  // Copies of the state kept in the file: published at once, outside the
  // outbox, with seq 0, and all of them again in each new session.
  for (const Publication& p : site_.takeChanged(config_.prefix))
    broker_.publishDirect(p.topic, "{\"seq\":0,\"epoch\":\"" + outbox_.epoch() + "\"," + p.members + "}",
                          true);
  if (!ha_) return;
  std::vector<std::string> codes;
  {
    std::lock_guard<std::mutex> lock(cidMutex_);
    codes = cidCodes_;
  }
  const bool all = haResend_.exchange(false) || fresh;
  for (const Publication& p : ha_->announce(site_, codes, all))
    broker_.publishDirect(p.topic, p.members, true);
}

// Home Assistant's status, a panel's command or a request to forget a
// machine, on the broker's thread.
void Bridge::onHaMessage(const std::string& topic, const std::string& body, bool retained) {
  if (ha_->isStatusTopic(topic)) {
    // Home Assistant announces itself after a restart: it has lost the
    // entities that are not retained on the broker, so all go out again.
    if (body == "online") haResend_.store(true);
    return;
  }
  Publication p;
  p.topic = config_.prefix + "/cmd/result";
  if (ha_->isForgetTopic(topic)) {
    tools::JsonValue parsed;
    std::string why;
    int port = 0;
    const tools::JsonValue* ip = nullptr;
    MachineState m;
    std::vector<Publication> cleared;
    if (retained || !tools::parseJson(body, &parsed, &why) || parsed.type != tools::JsonValue::Type::Object ||
        !(ip = parsed.find("ip")) || ip->type != tools::JsonValue::Type::String || !parsed.find("port") ||
        !tools::jsonInt32(*parsed.find("port"), &port) || !site_.machine(ip->text, port, &m)) {
      p.members = commandResult("null", "ha_forget", "bad arguments",
                                retained ? "a retained command is not carried out"
                                         : "takes {\"ip\":...,\"port\":...} of a machine in the site state",
                                "");
    } else {
      for (const Publication& r : ha_->removal(m)) broker_.publishDirect(r.topic, "", true);
      site_.forget(config_.prefix, m.ip, m.port, &cleared);
      for (const Publication& c : cleared) broker_.publishDirect(c.topic, "", true);
      haResend_.store(true);
      logInfo("home assistant: machine " + m.ip + ":" + std::to_string(m.port) + " forgotten on request");
      p.members = commandResult("null", "ha_forget", "done", "", "");
    }
    store(p, false);
    return;
  }
  std::string name, commandBody;
  if (!ha_->panelCommand(topic, body, site_, config_.features, &name, &commandBody, &p.members)) {
    store(p, false);
    return;
  }
  onCommand(name, commandBody, retained);
}

void Bridge::onCommand(const std::string& name, const std::string& body, bool retained) {
  Publication p;
  p.topic = config_.prefix + "/cmd/result";
  if (retained)
    logWarn("a retained message on " + p.topic.substr(0, p.topic.size() - 6) + name + ": not carried out");
  const auto began = std::chrono::steady_clock::now();
  const int64_t now = unixMsNow();
  bool enabled = false;
  for (const CommandName& c : kCommandTopics)
    enabled = enabled || (name == c.name && (config_.commands & c.bit));
  bool known = enabled;
  for (const CommandName& c : kCommandTopics) known = known || name == c.name;
  if (retained) {
    p.members = commands_.retained(name, body);
  } else if (known && !enabled) {
    p.members = commands_.switchedOff(name, body);
  } else if (!known) {
    p.members = commands_.run(name, body, platformUp_.load(), now);  // answered as unknown
  } else {
    SafetyCheck safety = checkCommandSafety(name, body, config_.features, now);
    p.members = safety.pass ? commands_.run(name, safety.body, platformUp_.load(), now) : safety.refusal;
  }
  p.members += correlationMember(broker_.commandCorrelation());
  tools::JsonValue result;
  std::string why;
  const tools::JsonValue* r = nullptr;
  if (tools::parseJson("{" + p.members + "}", &result, &why)) r = result.find("result");
  metrics_.command(r ? r->text : "unknown",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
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
  // Panels need the platform's numbers of the machines: the list is asked
  // for once the platform has sent what comes with a connect.
  if (ha_) vexa_pax4200_client_get_machinelist();
  Publication p = cidDocument(config_.prefix, cidEntries_, nowMs);
  std::string key = p.members.substr(p.members.find(",\"count\""));  // the dictionary without its time
  if (key == lastCid_) return;
  lastCid_ = key;
  cidCodes_.clear();
  for (const tools::JsonValue& e : cidEntries_)
    if (const tools::JsonValue* c = e.find("cidcode")) cidCodes_.push_back(c->text);
  haResend_.store(true);
  logInfo("platform: the dictionary has " + std::to_string(cidEntries_.size()) + " codes");
  store(p, false);
}

void Bridge::countIn(MessageKind kind) {
  switch (kind) {
    case MessageKind::Alarm:
      alarmsIn_.fetch_add(1);
      break;
    case MessageKind::Machine:
      statusesIn_.fetch_add(1);
      break;
    case MessageKind::Answer:
      answersIn_.fetch_add(1);
      break;
    case MessageKind::CidInfo:
      cidIn_.fetch_add(1);
      break;
    case MessageKind::Unreadable:
      unreadableIn_.fetch_add(1);
      break;
    case MessageKind::System:
      break;  // a link event or a refusal: counted where it is told apart
  }
}

// The library says the link is up as soon as its connect is answered; a
// platform that then sends nothing at all is judged silent only 18 to
// 21 s later. The bridge says so after a while of hearing nothing.
void Bridge::watchSilence(int64_t nowMs) {
  const int64_t since = connectedAtMs_.load();
  if (!platformUp_.load() || lastHeardMs_.load() >= since) {
    // The warning stays on PREFIX/link, retained, until a state replaces
    // it: once the platform is heard, the state is told again without it.
    if (silenceWarned_ && platformUp_.load()) publishLink("", "");
    silenceWarned_ = false;
    return;
  }
  if (silenceWarned_ || nowMs - since < kSilenceWarnMs) return;
  silenceWarned_ = true;
  logWarn("platform: the link is up, but nothing has come from the platform in the " +
          std::to_string(kSilenceWarnMs / 1000) +
          " s since it connected (a platform that stays silent is taken as down 18 to 21 s after its last "
          "packet)");
  publishLink("", "nothing has come from the platform since it connected");
}

void Bridge::logSettings() const {
  const BridgeConfig& c = config_;
  std::string commands;
  for (const CommandName& n : kCommandTopics)
    if (c.commands & n.bit) commands += (commands.empty() ? "" : ",") + std::string(n.name);
  logInfo("settings: platform " + c.platformHost + ":" + std::to_string(c.platformPort) + " (timeout " +
          std::to_string(c.platformTimeoutS) + " s, auto_reconnect " + (c.autoReconnect ? "yes" : "no") +
          ", form " + (c.form == 2 ? "xml" : "json") + "), broker " + c.brokerHost + ":" +
          std::to_string(c.brokerPort) + " (client id " + broker_.clientId() + ", MQTT " +
          (c.mqttVersion == 5 ? "5" : "3.1.1") + ", keepalive " + std::to_string(c.keepaliveS) +
          " s, username " + (c.username.empty() ? "none" : c.username) + ", password " +
          (c.password.empty() ? "none" : "set") + ", TLS " +
          (c.tlsCaFile.empty() ? "off" : "CA " + c.tlsCaFile) +
          (c.tlsCertFile.empty() ? "" : ", client certificate " + c.tlsCertFile) + "), prefix " + c.prefix +
          ", outbox " + c.outboxPath + " (cap " + std::to_string(c.outboxMaxEntries) + ", sync " +
          (c.outboxFullSync ? "full" : "normal") + ", epoch " + outbox_.epoch() + "), commands " +
          (commands.empty() ? "none" : commands) + ", library log " + libraryLogDir_ + " (kept " +
          (c.libraryLogDays == 0 ? std::string("for ever") : std::to_string(c.libraryLogDays) + " days") +
          "), health every " + std::to_string(c.healthIntervalS) + " s");
}

// The library writes its daily log where SDK4200_LOG_DIR says, read when
// it opens a day's file: set before the library starts.
void Bridge::placeLibraryLog() {
  std::string dir = config_.libraryLogDir;
  if (dir.empty()) {
    const char* env = std::getenv("SDK4200_LOG_DIR");
    if (env && *env) {
      dir = env;
    } else {
      size_t slash = config_.outboxPath.rfind('/');
      dir = slash == std::string::npos ? "." : config_.outboxPath.substr(0, slash + 1);
    }
  }
  if (dir.empty()) dir = "/";
  if (dir.back() != '/') dir += '/';
  setenv("SDK4200_LOG_DIR", dir.c_str(), 1);
  libraryLogDir_ = dir;
}

void Bridge::pruneLibraryLogs() {
  if (config_.libraryLogDays == 0) return;
  int removed = removeOldDailyLogs(libraryLogDir_, config_.libraryLogDays, localToday());
  if (removed > 0)
    logInfo("library log: " + std::to_string(removed) + " daily logs older than " +
            std::to_string(config_.libraryLogDays) + " days removed from " + libraryLogDir_);
}

void Bridge::healthLine() {
  // Entries: from before + new = published + queued + dropped + lost.
  logInfo("health: platform messages " + std::to_string(messagesIn_.load()) + " (alarms " +
          std::to_string(alarmsIn_.load()) + ", statuses " + std::to_string(statusesIn_.load()) +
          ", answers " + std::to_string(answersIn_.load()) + ", dictionary entries " +
          std::to_string(cidIn_.load()) + ", link events " + std::to_string(linkIn_.load()) + ", refusals " +
          std::to_string(refusalsIn_.load()) + ", unreadable " + std::to_string(unreadableIn_.load()) +
          "); outbox entries: from before " + std::to_string(queuedAtStart_) + ", new " +
          std::to_string(outbox_.offeredTotal()) + ", published " +
          std::to_string(outbox_.removedTotal() - broker_.unpublishable()) + ", queued " +
          std::to_string(outbox_.count()) + ", dropped " + std::to_string(outbox_.droppedTotal()) +
          ", lost " + std::to_string(lostTotal()) + "; broker " + (broker_.connected() ? "up" : "down") +
          ", platform " + (platformUp_.load() ? "up" : "down"));
}

// How long the oldest entry has waited: from the time of its message when
// it has one, else from when it was first seen as the oldest.
int64_t Bridge::oldestEntryAgeMs(int64_t nowMs) {
  int64_t seq = 0, receivedMs = 0;
  outbox_.withDatabase([&](sqlite3* db) {
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT seq, json_extract(CAST(payload AS TEXT), '$.received_ms') FROM outbox "
                           "ORDER BY seq LIMIT 1",
                           -1, &q, nullptr) == SQLITE_OK &&
        sqlite3_step(q) == SQLITE_ROW) {
      seq = sqlite3_column_int64(q, 0);
      receivedMs = sqlite3_column_int64(q, 1);
    }
    sqlite3_finalize(q);
    return true;
  });
  if (seq == 0) return -1;
  std::lock_guard<std::mutex> lock(oldestMutex_);
  if (seq != oldestSeq_) {
    oldestSeq_ = seq;
    oldestSeenMs_ = nowMs;
  }
  return nowMs - (receivedMs > 0 ? receivedMs : oldestSeenMs_);
}

BridgeGauges Bridge::gauges() {
  const int64_t now = unixMsNow();
  BridgeGauges g;
  g.platformUp = platformUp_.load();
  g.brokerUp = broker_.connected();
  g.outboxDepth = outbox_.count();
  g.outboxCap = config_.outboxMaxEntries;
  g.outboxOldestAgeMs = oldestEntryAgeMs(now);
  g.dropped = outbox_.droppedTotal();
  g.offered = outbox_.offeredTotal();
  g.removed = outbox_.removedTotal();
  g.lost = lostTotal();
  g.sent = broker_.sent();
  g.published = broker_.published();
  g.brokerConnects = broker_.connects();
  g.openAlarms = site_.openAlarms();
  g.stalledMs = progress_.stalledMs(now);
  return g;
}

int Bridge::run() {
  std::string error;
  if (!outbox_.open(config_.outboxPath, config_.outboxMaxEntries, config_.outboxFullSync, &error)) {
    logError(error);
    return 1;
  }
  if (!site_.open([this](const std::function<bool(sqlite3*)>& fn) { return outbox_.withDatabase(fn); },
                  &error)) {
    logError("outbox " + config_.outboxPath + ": " + error);
    return 1;
  }
  queuedAtStart_ = outbox_.count();
  if (queuedAtStart_ > 0)
    logInfo("outbox: " + std::to_string(queuedAtStart_) + " entries from before are published first");
  outbox_.setOnAppend([this] { broker_.wakeForEntries(); });
  if (!config_.features.haPrefix.empty()) {
    ha_ = std::make_unique<HaDiscovery>(config_.prefix, config_.features.haPrefix,
                                        SDK4200CLIENT_VERSION_STRING, !config_.features.userCodes.empty());
    broker_.takeAlso(ha_->topics(), [this](const std::string& topic, const std::string& body, bool retained) {
      onHaMessage(topic, body, retained);
    });
  }
  if (!broker_.start("sdk4200-bridge-" + outbox_.bridgeId(), &error)) {
    logError(error);
    return 1;
  }
  placeLibraryLog();
  logSettings();
  pruneLibraryLogs();
  publishLink("up", "started");
#ifdef SDK_BRIDGE_HTTP
  if (!config_.features.httpHost.empty()) {
    StatusSources sources;
    sources.gauges = [this] { return gauges(); };
    sources.metrics = &metrics_;
    sources.site = &site_;
    sources.stallLimitS = config_.features.healthStallS;
    sources.prefix = config_.prefix;
    if (!http_.start(
            config_.features.httpHost, config_.features.httpPort,
            [sources](const std::string& path) { return answerRequest(sources, path); }, &error)) {
      logError(error);
      broker_.stop(0);
      return 1;
    }
    logInfo("http: /metrics, /health and the status page on http://" + config_.features.httpHost + ":" +
            std::to_string(config_.features.httpPort) + "/");
  }
#endif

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
  int64_t nextCompact = unixMsNow() + kCompactMs;
  int64_t nextStatePublish = 0;
  int64_t nextPrune = unixMsNow() + kPruneEveryMs;
  int signal = 0;
  while (signal <= 0) {
    timespec wait{0, 200 * 1000 * 1000};
    signal = sigtimedwait(&signals, nullptr, &wait);
    const int64_t now = unixMsNow();
    queryDictionary(now);
    if (now >= nextStatePublish) {
      publishSiteState();
      nextStatePublish = now + kStatePublishMs;
    }
    if (now >= nextCompact) {
      site_.compact();
      nextCompact = now + kCompactMs;
    }
    progress_.update(broker_.published(), outbox_.count(), now);
    watchSilence(now);
    if (now >= nextPrune) {
      pruneLibraryLogs();
      nextPrune = now + kPruneEveryMs;
    }
    if (now >= nextHealth) {
      healthLine();
      nextHealth = now + static_cast<int64_t>(config_.healthIntervalS) * 1000;
    }
  }
  logInfo(std::string("stopping (") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") + ")");
#ifdef SDK_BRIDGE_HTTP
  http_.stop();
#endif
  // A callback waiting for a full disk goes on trying while the library
  // waits for it (about 2 s), then gives up, its message counted lost; the
  // outbox is closed only once no callback runs in the bridge.
  vexa_pax4200_client_uninit();  // the library says nothing more, not even that the link is down
  outbox_.stopWaiting();
  g_bridge.store(nullptr);
  for (int waited = 0; g_inCallback.load() > 0 && waited < kCallbackExitMs; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  platformUp_.store(false);
  publishSiteState();
  publishLink("stopped", "");
  broker_.stop(kStopDrainMs);
  healthLine();
  site_.close();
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
