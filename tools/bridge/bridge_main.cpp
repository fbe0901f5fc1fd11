// sdk4200-bridge: connects to the platform through the library and
// publishes every message it delivers to an MQTT broker, through an outbox
// on disk; takes commands back from the broker.
//
// Threads: the library's threads run each platform's events, which store
// each message in the one outbox and return; the broker link's thread
// publishes the outbox and runs the commands; the main thread waits for a
// signal, asks each platform for the dictionary after its connects and
// writes the health line.
#include <signal.h>

#include <algorithm>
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

#include "SDK4200Client.h"  // the version string alone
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
#include "platform_client.h"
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

// One platform: its client in the library, its commands, its link and its
// site state. Its topics are under config.root.
struct Platform {
  Platform(const PlatformConfig& c, size_t i)
      : config(c), index(i), label(c.name.empty() ? "platform" : "platform " + c.name), site(c.name) {}

  const PlatformConfig config;
  const size_t index;       // in the settings' platforms
  const std::string label;  // how the log names it
  std::unique_ptr<PlatformClient> client;
  std::unique_ptr<CommandRunner> commands;
  SiteState site;
  std::unique_ptr<HaDiscovery> ha;    // null: discovery off
  std::atomic<bool> haResend{false};  // Home Assistant came online, or the dictionary changed

  // The library's messages by kind, for the health line.
  std::atomic<int64_t> messagesIn{0};
  std::atomic<int64_t> alarmsIn{0}, statusesIn{0}, answersIn{0}, cidIn{0}, linkIn{0}, refusalsIn{0},
      unreadableIn{0};
  // The link's last connect, and the last message from the platform itself
  // (not the library's word on the link).
  std::atomic<int64_t> connectedAtMs{0};
  std::atomic<int64_t> lastHeardMs{0};
  bool silenceWarned = false;  // the main thread's
  std::atomic<bool> up{false};
  LinkState link;          // under Bridge::linkMutex_
  std::string downReason;  // under Bridge::linkMutex_: why the link last went down, when the library says

  std::mutex cidMutex;  // the five below
  std::vector<tools::JsonValue> cidEntries;
  int64_t cidDueAtMs = 0;  // 0: no query due
  int cidTries = 0;
  std::string lastCid;
  std::vector<std::string> cidCodes;  // the event types of the event entities
};

// The kind of an event whose library does not say it: the text tells.
EventKind kindOfText(const LibraryMessage& m) {
  switch (m.kind) {
    case MessageKind::System: {
      int status = 0;
      const tools::JsonValue* s = m.fields.find("status");
      if (s) tools::jsonInt32(*s, &status);
      return status == -1 ? EventKind::Refusal : status == 1 ? EventKind::LinkUp : EventKind::LinkDown;
    }
    case MessageKind::Alarm:
      return EventKind::Alarm;
    case MessageKind::Machine:
      return EventKind::MachineStatus;
    case MessageKind::CidInfo:
      return EventKind::DictionaryEntry;
    case MessageKind::Answer:
    case MessageKind::Unreadable:
      return EventKind::Answer;
  }
  return EventKind::Answer;
}

std::vector<std::string> platformNames(const BridgeConfig& c) {
  std::vector<std::string> names;
  for (const PlatformConfig& p : c.platforms) names.push_back(p.name);
  return names;
}

class Bridge {
 public:
  explicit Bridge(const BridgeConfig& config)
      : config_(config),
        named_(config.named()),
        metrics_(platformNames(config)),
        broker_(config, outbox_,
                [this](size_t platform, const std::string& name, const std::string& body, bool retained) {
                  onCommand(*platforms_[platform], name, body, retained);
                }) {
    for (size_t i = 0; i < config_.platforms.size(); ++i)
      platforms_.push_back(std::make_unique<Platform>(config_.platforms[i], i));
  }

  int run();

 private:
  void onEvent(Platform& pl, const PlatformEvent& e);
  void onLinkEvent(Platform& pl, bool up, const std::string& reason, int64_t now);
  void onCommand(Platform& pl, const std::string& name, const std::string& body, bool retained);
  void publishPlatformLink(Platform& pl, const std::string& note);
  void publishBridgeLink(const std::string& note);
  void publishLinks(const std::string& note);
  void appendLink(const Publication& p);
  std::string members(const Platform& pl, const std::string& m) const;
  void store(Platform& pl, const Publication& p, bool mayWait, const StateChange* change = nullptr);
  void noteStore(const AppendResult& r);
  int64_t lostTotal() const;
  void queryDictionary(Platform& pl, int64_t nowMs);
  std::string messageCounts(const Platform& pl) const;
  void healthLine();
  void countIn(Platform& pl, MessageKind kind);
  void watchSilence(Platform& pl, int64_t nowMs);
  void logSettings() const;
  void placeLibraryLog();
  void pruneLibraryLogs();
  void publishSiteState();
  void onHaMessage(const std::string& topic, const std::string& body, bool retained);
  [[maybe_unused]] BridgeGauges gauges();  // for the HTTP side, when it is built
  int64_t oldestEntryAgeMs(int64_t nowMs);
  bool openClients(std::string* error);
  void connectClients();
  void stopClients();

  const BridgeConfig config_;
  const bool named_;  // the platforms have names: the bridge's own state on PREFIX/link
  Outbox outbox_;
  std::vector<std::unique_ptr<Platform>> platforms_;  // made once, never moved
  int64_t brokerConnects_ = -1;  // main thread: the broker session the state was last published in
  Metrics metrics_;
  ProgressWatch progress_;
  std::mutex oldestMutex_;  // the oldest entry's number and when it was first seen so
  int64_t oldestSeq_ = 0, oldestSeenMs_ = 0;
  BrokerLink broker_;
#ifdef SDK_BRIDGE_HTTP
  HttpServer http_;  // last: gone first, as its requests read the members above
#endif

  std::atomic<int64_t> lastNoteMs_{0};
  std::mutex linkMutex_;  // the link states, and the order of link entries in the outbox
  LinkState bridgeLink_;  // the bridge's own, with named platforms

  int64_t queuedAtStart_ = 0;
  std::string libraryLogDir_;
};

// Payload members of a platform's entry: with names, each says whose it is
// (but its link state, whose "platform" is the link's).
std::string Bridge::members(const Platform& pl, const std::string& m) const {
  if (!named_) return m;
  std::string out = "\"platform\":";
  tools::appendJsonString(pl.config.name, &out);
  return out + "," + m;
}

void Bridge::store(Platform& pl, const Publication& p, bool mayWait, const StateChange* change) {
  const std::string m = members(pl, p.members);
  AppendResult r = change && !change->empty()
                       ? outbox_.append(p.topic, m, p.alarm, p.retain, mayWait,
                                        [&pl, change](sqlite3* db) { return pl.site.storeIn(db, *change); })
                       : outbox_.append(p.topic, m, p.alarm, p.retain, mayWait);
  noteStore(r);
}

// Said at most every few seconds: at the cap every new message drops one.
void Bridge::noteStore(const AppendResult& r) {
  const int64_t now = unixMsNow();
  int64_t last = lastNoteMs_.load();
  if ((r.dropped > 0 || r.lost > 0 || r.overCap) && now - last >= kNoteMs &&
      lastNoteMs_.compare_exchange_strong(last, now)) {
    if (r.lost > 0) {
      publishLinks("the outbox could not store a message: it was lost");
    } else {
      logWarn("outbox: full: entries that are not alarms are dropped (" +
              std::to_string(outbox_.droppedTotal()) + " since the start), alarms are kept beyond the cap (" +
              std::to_string(outbox_.count()) + " entries)");
      publishLinks(
          "the outbox was full: entries that are not alarms were dropped, alarms kept beyond the cap");
    }
  }
}

int64_t Bridge::lostTotal() const { return outbox_.lostTotal() + broker_.unpublishable(); }

// Under linkMutex_. Published again at each broker connect ahead of the
// backlog, under number 0: a copy of state, never a message a subscriber
// has to count. When the outbox could not take it (a full disk), the copy
// goes out at once, so that the loss is told.
void Bridge::appendLink(const Publication& p) {
  AppendResult r = outbox_.append(p.topic, p.members, false, true, false);
  broker_.setLinkPayload(p.topic, "{\"seq\":0,\"epoch\":\"" + outbox_.epoch() + "\"," + p.members + "}",
                         r.seq == 0);
}

// The bridge and one platform's link, on the platform's PREFIX/link.
void Bridge::publishPlatformLink(Platform& pl, const std::string& note) {
  std::lock_guard<std::mutex> lock(linkMutex_);
  const int64_t now = unixMsNow();
  LinkState& link = pl.link;
  link.bridge = bridgeLink_.bridge;
  bool up = pl.up.load();
  if (up != link.platformUp || link.sinceMs == 0) link.sinceMs = now;
  link.platformUp = up;
  link.reason = pl.downReason;
  link.dropped = outbox_.droppedTotal();
  link.lost = lostTotal();
  link.note = note;
  // Its "platform" says the link; the topic names the platform.
  appendLink(linkPublication(pl.config.root, link, now));
}

// The bridge's own state with named platforms: each one's link in a word.
void Bridge::publishBridgeLink(const std::string& note) {
  std::lock_guard<std::mutex> lock(linkMutex_);
  const int64_t now = unixMsNow();
  std::vector<std::pair<std::string, bool>> links;
  for (const auto& pl : platforms_) links.emplace_back(pl->config.name, pl->up.load());
  bridgeLink_.dropped = outbox_.droppedTotal();
  bridgeLink_.lost = lostTotal();
  bridgeLink_.note = note;
  appendLink(bridgeLinkPublication(config_.prefix, bridgeLink_, links, now));
}

// What concerns the bridge as a whole (its start and stop, the outbox):
// on PREFIX/link, and on each platform's link too when they have names.
void Bridge::publishLinks(const std::string& note) {
  if (named_) publishBridgeLink(note);
  for (const auto& pl : platforms_) publishPlatformLink(*pl, named_ ? "" : note);
}

void Bridge::onLinkEvent(Platform& pl, bool up, const std::string& reason, int64_t now) {
  pl.linkIn.fetch_add(1);
  pl.up.store(up);
  {
    std::lock_guard<std::mutex> lock(linkMutex_);
    pl.downReason = up ? "" : reason;
  }
  const std::string because = reason.empty() ? "" : " (" + reason + ")";
  if (up) {
    metrics_.platformConnected(pl.index);
    pl.connectedAtMs.store(now);
    logInfo(pl.label + ": connected");
  } else if (pl.config.autoReconnect) {
    // The library's own schedule: the bridge cannot see its packets, so
    // it names the rule rather than a time.
    logInfo(pl.label + ": link down" + because +
            "; the library connects again 18 to 21 s after the last packet it had from the "
            "platform, then 18 s after each try that fails (a try waits up to 6 s), until it is back");
  } else {
    logWarn(pl.label + ": link down" + because +
            "; auto_reconnect is off: the library does not connect again");
  }
  publishPlatformLink(pl, "");
  if (named_) publishBridgeLink("");
  if (up) {
    std::lock_guard<std::mutex> lock(pl.cidMutex);
    pl.cidDueAtMs = now + kCidDelayMs;
    pl.cidTries = 0;
  }
}

// On the library's threads: one platform's events never overlap.
void Bridge::onEvent(Platform& pl, const PlatformEvent& e) {
  const int64_t now = unixMsNow();
  if (e.kind == EventKind::ConnectFailed) {
    logDebug(pl.label + ": the library's reconnect failed (" + e.reason + ")");
    return;
  }
  pl.messagesIn.fetch_add(1);
  LibraryMessage m = readLibraryMessage(e.text, e.length);
  const EventKind kind = e.kind == EventKind::FromText ? kindOfText(m) : e.kind;
  metrics_.message(pl.index, m.kind);
  countIn(pl, m.kind);
  // The dictionary's entries answer the bridge's own query from what the
  // library kept: no word from the platform, as the link events are none.
  if (kind != EventKind::LinkUp && kind != EventKind::LinkDown && kind != EventKind::DictionaryEntry)
    pl.lastHeardMs.store(now);
  if (kind == EventKind::Refusal) {
    pl.refusalsIn.fetch_add(1);
    Publication p;
    p.topic = pl.config.root + "/cmd/result";
    p.members = pl.commands->refusedRequest(e.requestId);
    store(pl, p, true);
    return;
  }
  if (kind == EventKind::LinkUp || kind == EventKind::LinkDown) {
    onLinkEvent(pl, kind == EventKind::LinkUp, e.reason, now);
    return;
  }
  if (m.kind == MessageKind::CidInfo) {
    std::lock_guard<std::mutex> lock(pl.cidMutex);
    pl.cidEntries.push_back(std::move(m.fields));
    return;
  }
  if (m.kind == MessageKind::Unreadable)
    logWarn(pl.label + ": a message the bridge cannot read (" + m.error + "): published as is");
  Publication p;
  // The state's rows go to the disk in the message's own transaction.
  const StateChange change = config_.features.siteState ? pl.site.change(m, now) : StateChange();
  // The library names the request an answer belongs to: the command's id
  // goes with it.
  const std::string commandId =
      kind == EventKind::Answer && e.requestId > 0 ? pl.commands->answered(e.requestId) : std::string();
  if (publicationFor(pl.config.root, m, now, &p, commandId)) {
    // Everything from the platform may wait for a disk that refuses it,
    // holding the platform back rather than losing it.
    store(pl, p, true, &change);
  } else {
    pl.site.store(change);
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
  for (const auto& owned : platforms_) {
    Platform& pl = *owned;
    if (fresh) pl.site.markAllChanged();
    // Copies of the state kept in the file: published at once, outside the
    // outbox, with seq 0, and all of them again in each new session.
    for (const Publication& p : pl.site.takeChanged(pl.config.root))
      broker_.publishDirect(
          p.topic, "{\"seq\":0,\"epoch\":\"" + outbox_.epoch() + "\"," + members(pl, p.members) + "}", true);
    if (!pl.ha) continue;
    std::vector<std::string> codes;
    {
      std::lock_guard<std::mutex> lock(pl.cidMutex);
      codes = pl.cidCodes;
    }
    const bool all = pl.haResend.exchange(false) || fresh;
    for (const Publication& p : pl.ha->announce(pl.site, codes, all))
      broker_.publishDirect(p.topic, p.members, true);
  }
}

// Home Assistant's status, a panel's command or a request to forget a
// machine, on the broker's thread.
void Bridge::onHaMessage(const std::string& topic, const std::string& body, bool retained) {
  Platform* owner = nullptr;
  for (const auto& pl : platforms_) {
    if (pl->ha->isStatusTopic(topic)) {
      // Home Assistant announces itself after a restart: it has lost the
      // entities that are not retained on the broker, so all go out again.
      if (body == "online") pl->haResend.store(true);
      continue;
    }
    const std::string head = pl->config.root + "/ha/";
    if (topic.compare(0, head.size(), head) == 0) owner = pl.get();
  }
  if (!owner) return;
  Platform& pl = *owner;
  Publication p;
  p.topic = pl.config.root + "/cmd/result";
  if (pl.ha->isForgetTopic(topic)) {
    tools::JsonValue parsed;
    std::string why;
    int port = 0;
    const tools::JsonValue* ip = nullptr;
    MachineState m;
    std::vector<Publication> cleared;
    if (retained || !tools::parseJson(body, &parsed, &why) || parsed.type != tools::JsonValue::Type::Object ||
        !(ip = parsed.find("ip")) || ip->type != tools::JsonValue::Type::String || !parsed.find("port") ||
        !tools::jsonInt32(*parsed.find("port"), &port) || !pl.site.machine(ip->text, port, &m)) {
      p.members = commandResult("null", "ha_forget", "bad arguments",
                                retained ? "a retained command is not carried out"
                                         : "takes {\"ip\":...,\"port\":...} of a machine in the site state",
                                "");
    } else {
      for (const Publication& r : pl.ha->removal(m)) broker_.publishDirect(r.topic, "", true);
      pl.site.forget(pl.config.root, m.ip, m.port, &cleared);
      for (const Publication& c : cleared) broker_.publishDirect(c.topic, "", true);
      pl.haResend.store(true);
      logInfo("home assistant: machine " + m.ip + ":" + std::to_string(m.port) +
              (named_ ? " of platform " + pl.config.name : std::string()) + " forgotten on request");
      p.members = commandResult("null", "ha_forget", "done", "", "");
    }
    store(pl, p, false);
    return;
  }
  std::string name, commandBody;
  if (!pl.ha->panelCommand(topic, body, pl.site, config_.features, &name, &commandBody, &p.members)) {
    store(pl, p, false);
    return;
  }
  onCommand(pl, name, commandBody, retained);
}

void Bridge::onCommand(Platform& pl, const std::string& name, const std::string& body, bool retained) {
  Publication p;
  p.topic = pl.config.root + "/cmd/result";
  if (retained)
    logWarn("a retained message on " + p.topic.substr(0, p.topic.size() - 6) + name + ": not carried out");
  const auto began = std::chrono::steady_clock::now();
  const int64_t now = unixMsNow();
  bool enabled = false;
  for (const CommandName& c : kCommandTopics)
    enabled = enabled || (name == c.name && (config_.commands & c.bit));
  bool known = enabled;
  for (const CommandName& c : kCommandTopics) known = known || name == c.name;
  CommandRunner& commands = *pl.commands;
  if (retained) {
    p.members = commands.retained(name, body);
  } else if (known && !enabled) {
    p.members = commands.switchedOff(name, body);
  } else if (!known) {
    p.members = commands.run(name, body, pl.up.load(), now);  // answered as unknown
  } else {
    SafetyCheck safety = checkCommandSafety(name, body, config_.features, now);
    p.members = safety.pass ? commands.run(name, safety.body, pl.up.load(), now) : safety.refusal;
  }
  p.members += correlationMember(broker_.commandCorrelation());
  tools::JsonValue result;
  std::string why;
  const tools::JsonValue* r = nullptr;
  if (tools::parseJson("{" + p.members + "}", &result, &why)) r = result.find("result");
  metrics_.command(r ? r->text : "unknown",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  logDebug("command " + name + (named_ ? " to " + pl.label : std::string()) + ": " + p.members);
  store(pl, p, false);
}

// The dictionary arrives with each connect; the library lists it on this
// thread. An empty list is asked for again a little later.
void Bridge::queryDictionary(Platform& pl, int64_t nowMs) {
  {
    std::lock_guard<std::mutex> lock(pl.cidMutex);
    if (pl.cidDueAtMs == 0 || nowMs < pl.cidDueAtMs) return;
    pl.cidDueAtMs = 0;
    pl.cidEntries.clear();
  }
  if (!pl.up.load()) return;
  pl.client->queryDictionary();
  std::lock_guard<std::mutex> lock(pl.cidMutex);
  if (pl.cidEntries.empty()) {
    if (++pl.cidTries < kCidTries) pl.cidDueAtMs = nowMs + 2000;
    return;
  }
  // Panels need the platform's numbers of the machines: the list is asked
  // for once the platform has sent what comes with a connect.
  if (pl.ha) pl.client->exports().getMachinelist();
  Publication p = cidDocument(pl.config.root, pl.cidEntries, nowMs);
  std::string key = p.members.substr(p.members.find(",\"count\""));  // the dictionary without its time
  if (key == pl.lastCid) return;
  pl.lastCid = key;
  pl.cidCodes.clear();
  for (const tools::JsonValue& e : pl.cidEntries)
    if (const tools::JsonValue* c = e.find("cidcode")) pl.cidCodes.push_back(c->text);
  pl.haResend.store(true);
  logInfo(pl.label + ": the dictionary has " + std::to_string(pl.cidEntries.size()) + " codes");
  store(pl, p, false);
}

void Bridge::countIn(Platform& pl, MessageKind kind) {
  switch (kind) {
    case MessageKind::Alarm:
      pl.alarmsIn.fetch_add(1);
      break;
    case MessageKind::Machine:
      pl.statusesIn.fetch_add(1);
      break;
    case MessageKind::Answer:
      pl.answersIn.fetch_add(1);
      break;
    case MessageKind::CidInfo:
      pl.cidIn.fetch_add(1);
      break;
    case MessageKind::Unreadable:
      pl.unreadableIn.fetch_add(1);
      break;
    case MessageKind::System:
      break;  // a link event or a refusal: counted where it is told apart
  }
}

// The library says the link is up as soon as its connect is answered; a
// platform that then sends nothing at all is judged silent only 18 to
// 21 s later. The bridge says so after a while of hearing nothing.
void Bridge::watchSilence(Platform& pl, int64_t nowMs) {
  const int64_t since = pl.connectedAtMs.load();
  if (!pl.up.load() || pl.lastHeardMs.load() >= since) {
    // The warning stays on the link topic, retained, until a state
    // replaces it: once the platform is heard, the state is told again
    // without it.
    if (pl.silenceWarned && pl.up.load()) publishPlatformLink(pl, "");
    pl.silenceWarned = false;
    return;
  }
  if (pl.silenceWarned || nowMs - since < kSilenceWarnMs) return;
  pl.silenceWarned = true;
  logWarn(pl.label + ": the link is up, but nothing has come from the platform in the " +
          std::to_string(kSilenceWarnMs / 1000) +
          " s since it connected (a platform that stays silent is taken as down 18 to 21 s after its last "
          "packet)");
  publishPlatformLink(pl, "nothing has come from the platform since it connected");
}

void Bridge::logSettings() const {
  const BridgeConfig& c = config_;
  std::string commands;
  for (const CommandName& n : kCommandTopics)
    if (c.commands & n.bit) commands += (commands.empty() ? "" : ",") + std::string(n.name);
  std::string platforms;
  for (const PlatformConfig& p : c.platforms) {
    platforms += std::string(platforms.empty() ? "" : "; ") + (p.name.empty() ? "" : p.name + " ") + p.host +
                 ":" + std::to_string(p.port) + " (timeout " + std::to_string(p.timeoutS) +
                 " s, auto_reconnect " + (p.autoReconnect ? "yes" : "no") + ", form " +
                 (p.form == 2 ? "xml" : "json") + (p.name.empty() ? "" : ", topics " + p.root) + ")";
  }
  logInfo("settings: " + std::string(named_ ? "platforms " : "platform ") + platforms + ", broker " +
          c.brokerHost + ":" + std::to_string(c.brokerPort) + " (client id " + broker_.clientId() +
          ", MQTT " + (c.mqttVersion == 5 ? "5" : "3.1.1") + ", keepalive " + std::to_string(c.keepaliveS) +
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

// "messages N (alarms ..., unreadable U)": what the library delivered, by kind.
std::string Bridge::messageCounts(const Platform& pl) const {
  return "messages " + std::to_string(pl.messagesIn.load()) + " (alarms " +
         std::to_string(pl.alarmsIn.load()) + ", statuses " + std::to_string(pl.statusesIn.load()) +
         ", answers " + std::to_string(pl.answersIn.load()) + ", dictionary entries " +
         std::to_string(pl.cidIn.load()) + ", link events " + std::to_string(pl.linkIn.load()) +
         ", refusals " + std::to_string(pl.refusalsIn.load()) + ", unreadable " +
         std::to_string(pl.unreadableIn.load()) + ")";
}

void Bridge::healthLine() {
  std::string messages, links;
  for (const auto& pl : platforms_) {
    messages += (messages.empty() ? "" : ", ") + pl->label + " " + messageCounts(*pl);
    links += ", " + pl->label + (pl->up.load() ? " up" : " down");
  }
  // Entries: from before + new = published + queued + dropped + lost.
  logInfo("health: " + messages + "; outbox entries: from before " + std::to_string(queuedAtStart_) +
          ", new " + std::to_string(outbox_.offeredTotal()) + ", published " +
          std::to_string(outbox_.removedTotal() - broker_.unpublishable()) + ", queued " +
          std::to_string(outbox_.count()) + ", dropped " + std::to_string(outbox_.droppedTotal()) +
          ", lost " + std::to_string(lostTotal()) + "; broker " + (broker_.connected() ? "up" : "down") +
          links);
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
  for (const auto& pl : platforms_)
    g.platforms.push_back({pl->config.name, pl->up.load(), pl->site.openAlarms()});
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
  g.stalledMs = progress_.stalledMs(now);
  return g;
}

// Each platform's client and its commands, before the broker's thread
// takes the first command; no link yet.
bool Bridge::openClients(std::string* error) {
  for (const auto& owned : platforms_) {
    Platform& pl = *owned;
    pl.client = makePlatformClient();
    std::string why;
    if (!pl.client->open(
            pl.config, [this, &pl](const PlatformEvent& e) { onEvent(pl, e); }, &why)) {
      *error = pl.label + ": " + why;
      return false;
    }
    pl.commands = std::make_unique<CommandRunner>(pl.client->exports());
  }
  return true;
}

// All at once, so that a platform that does not answer holds the others
// back by nothing; one that cannot be had now is tried again by the library
// (auto_reconnect).
void Bridge::connectClients() {
  auto connect = [](Platform& pl) {
    if (!pl.client->connect())
      logWarn(pl.label + " " + pl.config.host + ":" + std::to_string(pl.config.port) + ": cannot connect" +
              (pl.config.autoReconnect ? std::string("; the library tries again")
                                       : std::string("; auto_reconnect is off")));
  };
  if (platforms_.size() == 1) {
    connect(*platforms_.front());
    return;
  }
  std::vector<std::thread> connects;
  for (const auto& pl : platforms_) connects.emplace_back(connect, std::ref(*pl));
  for (std::thread& t : connects) t.join();
}

// A callback waiting for a full disk goes on trying while the library
// waits for it (about 2 s), then gives up, its message counted lost; the
// outbox is closed only once no callback runs in the bridge.
void Bridge::stopClients() {
  for (const auto& pl : platforms_)
    if (pl->client) pl->client->stop();
  outbox_.stopWaiting();
  for (const auto& pl : platforms_)
    if (pl->client) pl->client->waitForEvents(kCallbackExitMs);
}

int Bridge::run() {
  std::string error;
  if (!outbox_.open(config_.outboxPath, config_.outboxMaxEntries, config_.outboxFullSync, &error)) {
    logError(error);
    return 1;
  }
  for (const auto& pl : platforms_) {
    if (!pl->site.open([this](const std::function<bool(sqlite3*)>& fn) { return outbox_.withDatabase(fn); },
                       &error)) {
      logError("outbox " + config_.outboxPath + ": " + error);
      return 1;
    }
  }
  queuedAtStart_ = outbox_.count();
  if (queuedAtStart_ > 0)
    logInfo("outbox: " + std::to_string(queuedAtStart_) + " entries from before are published first");
  outbox_.setOnAppend([this] { broker_.wakeForEntries(); });
  if (!config_.features.haPrefix.empty()) {
    std::vector<std::string> topics;
    for (const auto& pl : platforms_) {
      pl->ha =
          std::make_unique<HaDiscovery>(pl->config.root, config_.features.haPrefix,
                                        SDK4200CLIENT_VERSION_STRING, !config_.features.userCodes.empty());
      if (named_) pl->ha->setBridgeLinkTopic(config_.prefix + "/link");
      for (const std::string& t : pl->ha->topics())
        if (std::find(topics.begin(), topics.end(), t) == topics.end()) topics.push_back(t);
    }
    broker_.takeAlso(topics, [this](const std::string& topic, const std::string& body, bool retained) {
      onHaMessage(topic, body, retained);
    });
  }
  placeLibraryLog();  // before the library and any thread of ours: it sets the environment
  if (!openClients(&error)) {
    logError(error);
    return 1;
  }
  if (!broker_.start("sdk4200-bridge-" + outbox_.bridgeId(), &error)) {
    logError(error);
    return 1;
  }
  logSettings();
  pruneLibraryLogs();
  {
    std::lock_guard<std::mutex> lock(linkMutex_);
    bridgeLink_.bridge = "up";
  }
  publishLinks("started");
#ifdef SDK_BRIDGE_HTTP
  if (!config_.features.httpHost.empty()) {
    StatusSources sources;
    sources.gauges = [this] { return gauges(); };
    sources.metrics = &metrics_;
    for (const auto& pl : platforms_) sources.platforms.push_back({pl->config.name, &pl->site});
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

  connectClients();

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
    for (const auto& pl : platforms_) queryDictionary(*pl, now);
    if (now >= nextStatePublish) {
      publishSiteState();
      nextStatePublish = now + kStatePublishMs;
    }
    if (now >= nextCompact) {
      for (const auto& pl : platforms_) pl->site.compact();
      nextCompact = now + kCompactMs;
    }
    progress_.update(broker_.published(), outbox_.count(), now);
    for (const auto& pl : platforms_) watchSilence(*pl, now);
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
  stopClients();
  for (const auto& pl : platforms_) pl->up.store(false);
  publishSiteState();
  {
    std::lock_guard<std::mutex> lock(linkMutex_);
    bridgeLink_.bridge = "stopped";
  }
  publishLinks("");
  broker_.stop(kStopDrainMs);
  healthLine();
  for (const auto& pl : platforms_) pl->site.close();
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
