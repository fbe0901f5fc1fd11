#include "broker_link.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "bridge_log.h"
#include "command_safety.h"
#include "commands.h"
#include "payloads.h"

namespace bridge {

namespace {

// Entries handed to the client before their acknowledgement: enough to
// keep a loopback or LAN link busy, few enough to resend after a loss.
constexpr int kWindow = 200;
constexpr int kMaxBackoffMs = 5000;
constexpr int kConnackWaitMs = 10000;
constexpr size_t kRemoveBatch = 100;
constexpr int kRemoveDelayMs = 50;
constexpr size_t kDirectPerRound = 16;
constexpr int kRemoveRetryMs = 1000;

using Clock = std::chrono::steady_clock;

bool readable(const std::string& path) { return std::ifstream(path).good(); }

// Refusals of the message itself, which another try would meet again;
// the others are the link's.
bool refusedForGood(int rc) {
  return rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_PAYLOAD_SIZE || rc == MOSQ_ERR_MALFORMED_UTF8 ||
         rc == MOSQ_ERR_OVERSIZE_PACKET || rc == MOSQ_ERR_QOS_NOT_SUPPORTED;
}

// A text for the log: bytes outside printable ASCII as \xHH.
std::string printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

BrokerLink::BrokerLink(const BridgeConfig& config, Outbox& outbox, CommandHandler onCommand)
    : config_(config), outbox_(outbox), onCommand_(std::move(onCommand)) {
  for (const PlatformConfig& p : config_.platforms) resultTopics_.push_back(p.root + "/cmd/result");
}

BrokerLink::~BrokerLink() {
  stop(0);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::string BrokerLink::where() const {
  return "broker " + config_.brokerHost + ":" + std::to_string(config_.brokerPort);
}

bool BrokerLink::start(const std::string& clientId, std::string* error) {
  clientId_ = config_.clientId.empty() ? clientId : config_.clientId;
  for (const std::string* f : {&config_.tlsCaFile, &config_.tlsCertFile, &config_.tlsKeyFile}) {
    if (!f->empty() && !readable(*f)) {
      *error = "cannot read the TLS file " + *f;
      return false;
    }
  }
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    *error = "cannot make an event descriptor";
    return false;
  }
  thread_ = std::thread([this] { run(); });
  return true;
}

void BrokerLink::stop(int drainMs) {
  if (!thread_.joinable()) return;
  drainUntilEmptyMs_.store(drainMs);
  stopping_.store(true);
  wake();
  thread_.join();
}

// Every entry would cost a write and a read of the event while the thread
// is busy anyway. The thread says it is about to wait and then looks for
// entries once more, so that one appended meanwhile is never missed.
void BrokerLink::wakeForEntries() {
  if (waiting_.load()) wake();
}

void BrokerLink::wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = ::write(wakeFd_, &one, sizeof one);
  (void)n;  // a full counter wakes the thread all the same
}

void BrokerLink::setLinkPayload(const std::string& topic, const std::string& payload, bool now) {
  {
    std::lock_guard<std::mutex> lock(linkMutex_);
    linkPayloads_[topic] = payload;
    linkNow_ = linkNow_ || now;
  }
  wake();
}

void BrokerLink::publishDirect(const std::string& topic, const std::string& payload, bool retain) {
  {
    std::lock_guard<std::mutex> lock(linkMutex_);
    if (!connected_.load()) return;
    direct_.push_back({0, topic, payload, retain});
  }
  wake();
}

void BrokerLink::takeAlso(std::vector<std::string> topics, MessageHandler handler) {
  alsoTopics_ = std::move(topics);
  onOther_ = std::move(handler);
}

void BrokerLink::publishLinkPayload(bool onlyWhenDue) {
  std::map<std::string, std::string> payloads;
  {
    // Copied out: libmosquitto holds its own locks while it calls back into
    // us, so none of ours is held into it.
    std::lock_guard<std::mutex> lock(linkMutex_);
    if (onlyWhenDue && !linkNow_) return;
    linkNow_ = false;
    payloads = linkPayloads_;
  }
  for (const auto& p : payloads)
    mosquitto_publish(mosq_, nullptr, p.first.c_str(), static_cast<int>(p.second.size()), p.second.data(), 1,
                      true);
}

void BrokerLink::sleepUnlessStopped(int ms) {
  for (int slept = 0; slept < ms && !stopping_.load(); slept += 50)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

void BrokerLink::dropClient() {
  if (!mosq_) return;
  mosquitto_destroy(mosq_);
  mosq_ = nullptr;
  {
    std::lock_guard<std::mutex> lock(linkMutex_);
    connected_.store(false);
    direct_.clear();
  }
  // What the old client held unacknowledged goes out again on the next.
  inflight_.clear();
  if (outbox_.remove(acked_)) acked_.clear();  // else tried again later; repeats do no harm
  cursor_ = 0;
}

void BrokerLink::onConnect(mosquitto*, void* self, int rc) {
  static_cast<BrokerLink*>(self)->connackRc_ = rc;
}

void BrokerLink::onDisconnect(mosquitto*, void* self, int rc) {
  auto* link = static_cast<BrokerLink*>(self);
  link->lost_ = true;
  link->disconnectRc_ = rc;
}

void BrokerLink::onDisconnectV5(mosquitto* m, void* self, int rc, const mosquitto_property*) {
  onDisconnect(m, self, rc);
}

void BrokerLink::onPublish(mosquitto*, void* self, int mid) {
  auto* link = static_cast<BrokerLink*>(self);
  auto it = link->inflight_.find(mid);
  if (it == link->inflight_.end()) return;
  link->acked_.push_back(it->second);
  link->inflight_.erase(it);
  link->published_.fetch_add(1);
}

void BrokerLink::onMessage(mosquitto*, void* self, const mosquitto_message* message,
                           const mosquitto_property* props) {
  auto* link = static_cast<BrokerLink*>(self);
  std::string topic = message->topic ? message->topic : "";
  std::string body(static_cast<const char*>(message->payload ? message->payload : ""),
                   static_cast<size_t>(message->payloadlen));
  // The platforms' topics are never one within another: one at most is it.
  size_t platform = 0;
  std::string head;
  for (; platform < link->config_.platforms.size(); ++platform) {
    head = link->config_.platforms[platform].root + "/cmd/";
    if (topic.compare(0, head.size(), head) == 0) break;
  }
  if (platform == link->config_.platforms.size()) {
    if (link->onOther_) link->onOther_(topic, body, message->retain);
    return;
  }
  if (topic == head + "result") return;  // results are ours
  void* data = nullptr;
  uint16_t length = 0;
  if (props && mosquitto_property_read_binary(props, MQTT_PROP_CORRELATION_DATA, &data, &length, false)) {
    link->correlation_.assign(static_cast<const char*>(data), length);
    free(data);
  }
  // A retained command would be carried out again at every connect.
  link->onCommand_(platform, topic.substr(head.size()), body, message->retain);
  link->correlation_.clear();
}

void BrokerLink::onLog(mosquitto*, void* self, int level, const char* text) {
  auto* link = static_cast<BrokerLink*>(self);
  if (level & MOSQ_LOG_ERR) {
    link->lastLibraryError_ = text ? text : "";
    logDebug(std::string("libmosquitto: ") + link->lastLibraryError_);
  }
}

bool BrokerLink::connectOnce() {
  mosq_ = mosquitto_new(clientId_.c_str(), true, this);
  if (!mosq_) {
    logError(where() + ": cannot make an MQTT client");
    return false;
  }
  mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                       config_.mqttVersion == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311);
  mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, kWindow);
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(mosq_, onConnect);
  if (config_.mqttVersion == 5)
    mosquitto_disconnect_v5_callback_set(mosq_, onDisconnectV5);
  else
    mosquitto_disconnect_callback_set(mosq_, onDisconnect);
  mosquitto_publish_callback_set(mosq_, onPublish);
  mosquitto_message_v5_callback_set(mosq_, onMessage);
  mosquitto_log_callback_set(mosq_, onLog);
  // One will for the one connection: on the bridge's own link topic,
  // PREFIX/link (also the platform's link when there is one platform
  // without a name).
  std::string will = lastWillPayload();
  std::string linkTopic = config_.prefix + "/link";
  mosquitto_will_set(mosq_, linkTopic.c_str(), static_cast<int>(will.size()), will.data(), 1, true);
  if (!config_.username.empty())
    mosquitto_username_pw_set(mosq_, config_.username.c_str(),
                              config_.password.empty() ? nullptr : config_.password.c_str());
  if (!config_.tlsCaFile.empty() || !config_.tlsCertFile.empty()) {
    int rc = mosquitto_tls_set(mosq_, config_.tlsCaFile.empty() ? nullptr : config_.tlsCaFile.c_str(),
                               nullptr, config_.tlsCertFile.empty() ? nullptr : config_.tlsCertFile.c_str(),
                               config_.tlsKeyFile.empty() ? nullptr : config_.tlsKeyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
      std::string failure = std::string("TLS settings refused: ") + mosquitto_strerror(rc);
      if (failure != lastFailure_) logError(where() + ": " + failure);  // once, not at every try
      lastFailure_ = failure;
      return false;
    }
  }
  connackRc_ = -1;
  disconnectRc_ = -1;
  lost_ = false;
  lastLibraryError_.clear();
  lastErrno_ = 0;
  // Not the blocking connect: a broker whose packets vanish (a cut network)
  // would hold this thread in connect() for the system's whole SYN retry
  // time (over two minutes), deaf to SIGTERM and late to a healed link.
  int rc = mosquitto_connect_async(mosq_, config_.brokerHost.c_str(), config_.brokerPort, config_.keepaliveS);
  if (rc == MOSQ_ERR_ERRNO) lastErrno_ = errno;
  bool timedOut = false;
  if (rc == MOSQ_ERR_SUCCESS) {
    // The rest of the handshake (TCP, TLS, then CONNECT and CONNACK) runs in the loop.
    // Timed by the clock: the loop also wakes for every new entry.
    const auto end = Clock::now() + std::chrono::milliseconds(kConnackWaitMs);
    while (connackRc_ < 0 && !lost_ && !stopping_.load() && Clock::now() < end)
      if (!pump(100)) break;
    if (connackRc_ == 0) {
      lastFailure_.clear();
      return true;
    }
    timedOut = connackRc_ < 0 && !lost_ && Clock::now() >= end;
  }
  std::string failure;
  if (connackRc_ > 0) {
    failure = std::string("the broker refused the connection: ") + mosquitto_connack_string(connackRc_);
  } else if (!config_.tlsCaFile.empty() &&
             lastLibraryError_.find("certificate verify failed") != std::string::npos) {
    failure = "TLS handshake failed: the broker's certificate is not signed by the CA in " +
              config_.tlsCaFile + ", or not made out to " + config_.brokerHost +
              " (certificate verify failed)";
  } else if (lastErrno_ != 0) {
    failure = std::string("cannot connect: ") + std::strerror(lastErrno_);
  } else if (timedOut) {
    failure = "no answer from the broker within " + std::to_string(kConnackWaitMs / 1000) + " s";
  } else if (!lastLibraryError_.empty()) {
    failure = "the connection failed before the broker accepted it: " + lastLibraryError_;
  } else if (rc != MOSQ_ERR_SUCCESS) {
    failure = std::string("cannot connect: ") + mosquitto_strerror(rc);
  } else {
    failure = "the connection ended before the broker accepted it";
  }
  if (stopping_.load()) return false;
  while (!failure.empty() && failure.back() == '.') failure.pop_back();  // the library's texts end in one
  if (failure != lastFailure_) logError(where() + ": " + failure + "; trying again");
  lastFailure_ = failure;
  return false;
}

// One round of the network: waits for the socket or a wake-up, then reads,
// writes and keeps the link alive. False when the link is gone.
bool BrokerLink::pump(int timeoutMs) {
  int sock = mosquitto_socket(mosq_);
  if (sock < 0) {
    lost_ = true;
    return false;
  }
  pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0},
                   {wakeFd_, POLLIN, 0}};
  waiting_.store(true);
  if (connected_.load() && outbox_.lastSeq() > cursor_ && inflight_.size() < static_cast<size_t>(kWindow))
    timeoutMs = 0;
  int n = ::poll(fds, 2, timeoutMs);
  waiting_.store(false);
  if (n < 0 && errno != EINTR) {
    lost_ = true;
    return false;
  }
  if (n > 0 && (fds[1].revents & POLLIN)) {
    uint64_t count;
    ssize_t r = ::read(wakeFd_, &count, sizeof count);
    (void)r;
  }
  int rc = MOSQ_ERR_SUCCESS;
  if (n > 0 && (fds[0].revents & (POLLIN | POLLERR | POLLHUP))) rc = mosquitto_loop_read(mosq_, 1);
  if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(mosq_);
  if (rc == MOSQ_ERR_ERRNO && lastErrno_ == 0) lastErrno_ = errno;  // e.g. a refused connect, for the log
  if (rc != MOSQ_ERR_SUCCESS) lost_ = true;
  return !lost_;
}

void BrokerLink::fill() {
  int room = kWindow - static_cast<int>(inflight_.size());
  if (room <= 0) return;
  for (OutboxEntry& e : outbox_.readAfter(cursor_, room)) {
    int mid = 0;
    // A command's result takes its correlation data along in MQTT 5.
    mosquitto_property* props = nullptr;
    std::string correlation;
    if (config_.mqttVersion == 5 &&
        std::find(resultTopics_.begin(), resultTopics_.end(), e.topic) != resultTopics_.end() &&
        correlationFromPayload(e.payload, &correlation))
      mosquitto_property_add_binary(&props, MQTT_PROP_CORRELATION_DATA, correlation.data(),
                                    static_cast<uint16_t>(correlation.size()));
    int rc = mosquitto_publish_v5(mosq_, &mid, e.topic.c_str(), static_cast<int>(e.payload.size()),
                                  e.payload.data(), 1, e.retain, props);
    mosquitto_property_free_all(&props);
    if (rc != MOSQ_ERR_SUCCESS && refusedForGood(rc)) {
      // The broker would never take this one: it is reported and set
      // aside, so that the entries after it still go out.
      logError(where() + ": entry " + std::to_string(e.seq) + " on " + printable(e.topic) +
               " cannot be published (" + mosquitto_strerror(rc) + "): removed from the outbox");
      unpublishable_.fetch_add(1);
      acked_.push_back(e.seq);
      cursor_ = e.seq;
      continue;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
      lost_ = true;
      return;
    }
    inflight_[mid] = e.seq;
    cursor_ = e.seq;
    sent_.fetch_add(1);
  }
}

bool BrokerLink::serve() {
  connected_.store(true);
  connects_.fetch_add(1);
  logInfo(where() + ": connected as " + clientId_);
  // Every topic under cmd/, so that a command the bridge does not know, or
  // one switched off, is answered rather than met with silence.
  if (config_.commands != 0) {
    for (const PlatformConfig& p : config_.platforms) {
      std::string topic = p.root + "/cmd/#";
      mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
    }
  }
  for (const std::string& topic : alsoTopics_) mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 1);
  // The bridge's state replaces the last will at once, ahead of the
  // backlog; the same payload follows in its place in the outbox.
  publishLinkPayload(false);
  auto drainEnd = std::chrono::steady_clock::time_point::max();
  auto removeDue = Clock::now();
  auto retryRemoveAt = Clock::now();
  while (!lost_) {
    if (stopping_.load()) {
      if (drainEnd == std::chrono::steady_clock::time_point::max())
        drainEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(drainUntilEmptyMs_.load());
      if ((inflight_.empty() && outbox_.readAfter(cursor_, 1).empty()) ||
          std::chrono::steady_clock::now() >= drainEnd)
        break;
    }
    publishLinkPayload(true);
    fill();
    // Copies of state after the outbox's entries, a few per round, so
    // that a burst of them never holds an alarm back.
    // Taken out under the lock and published outside it: libmosquitto
    // holds its own locks while it calls back into us.
    std::vector<OutboxEntry> direct;
    bool moreDirect = false;
    {
      std::lock_guard<std::mutex> lock(linkMutex_);
      const size_t n = std::min(direct_.size(), kDirectPerRound);
      direct.assign(std::make_move_iterator(direct_.begin()),
                    std::make_move_iterator(direct_.begin() + static_cast<std::ptrdiff_t>(n)));
      direct_.erase(direct_.begin(), direct_.begin() + static_cast<std::ptrdiff_t>(n));
      moreDirect = !direct_.empty();
    }
    for (const OutboxEntry& e : direct)
      mosquitto_publish(mosq_, nullptr, e.topic.c_str(), static_cast<int>(e.payload.size()), e.payload.data(),
                        1, e.retain);
    if (lost_ || !pump(moreDirect ? 0 : stopping_.load() ? 20 : acked_.empty() ? 1000 : kRemoveDelayMs))
      break;
    // Removed in batches: a removal costs a transaction, and an entry
    // acknowledged but not yet removed is at worst published once more.
    if ((acked_.size() >= kRemoveBatch && Clock::now() >= retryRemoveAt) ||
        (!acked_.empty() && Clock::now() >= removeDue)) {
      if (outbox_.remove(acked_)) {
        acked_.clear();
      } else {
        // The disk refused it (full): the entries stay until it takes it.
        retryRemoveAt = removeDue = Clock::now() + std::chrono::milliseconds(kRemoveRetryMs);
      }
    }
    if (acked_.empty()) removeDue = Clock::now() + std::chrono::milliseconds(kRemoveDelayMs);
  }
  if (lost_) {
    // A broker that takes a client id from one client for another says so
    // in MQTT 5; in 3.1.1 it only closes the link.
    std::string why = lastLibraryError_.empty() ? "" : ": " + lastLibraryError_;
    if (config_.mqttVersion == 5 && disconnectRc_ == MQTT_RC_SESSION_TAKEN_OVER)
      why = ": taken over by another client connecting with the client id " + clientId_;
    else if (config_.mqttVersion != 5 && disconnectRc_ == MOSQ_ERR_CONN_LOST && why.empty())
      why = ": the broker closed it (as it does when another client connects with the client id " +
            clientId_ + ")";
    logWarn(where() + ": link lost" + why + "; connecting again");
    return false;
  }
  mosquitto_disconnect(mosq_);
  for (int i = 0; i < 10 && pump(10);) ++i;  // let the DISCONNECT go out
  return true;
}

void BrokerLink::run() {
  int backoffMs = 250;
  while (!stopping_.load()) {
    if (connectOnce()) {
      backoffMs = 250;
      bool clean = serve();
      dropClient();
      if (clean) return;
      sleepUnlessStopped(250);
      continue;
    }
    dropClient();
    sleepUnlessStopped(backoffMs);
    backoffMs = std::min(backoffMs * 2, kMaxBackoffMs);
  }
}

}  // namespace bridge
