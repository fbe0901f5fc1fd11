// The link to the MQTT broker and the publisher: one thread that owns the
// libmosquitto client, publishes the outbox's entries in order with QoS 1,
// removes each once the broker has acknowledged it, and takes the command
// topics. A lost link is replaced by a new client, which starts again from
// the oldest entry not yet acknowledged: nothing is skipped, and what was
// in flight may be published twice.
#ifndef SDK4200_BRIDGE_BROKER_LINK_H
#define SDK4200_BRIDGE_BROKER_LINK_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge_config.h"
#include "outbox.h"

struct mosquitto;
struct mosquitto_message;
typedef struct mqtt5__property mosquitto_property;

namespace bridge {

class BrokerLink {
 public:
  // onCommand(platform, name, body, retained) runs on the link's thread
  // for a message on a command topic of the platform (its index in the
  // settings' platforms).
  using CommandHandler =
      std::function<void(size_t platform, const std::string& name, const std::string& body, bool retained)>;

  BrokerLink(const BridgeConfig& config, Outbox& outbox, CommandHandler onCommand);
  ~BrokerLink();
  BrokerLink(const BrokerLink&) = delete;
  BrokerLink& operator=(const BrokerLink&) = delete;

  // Checks the TLS files and starts the thread, as client id (the
  // configured one when it is set). False with the reason.
  bool start(const std::string& clientId, std::string* error);
  // Publishes what the outbox holds for up to drainMs, then disconnects
  // cleanly and ends the thread.
  void stop(int drainMs);
  // New entries in the outbox: wakes the thread when it waits for them.
  void wakeForEntries();
  void wake();

  // The retained link state on topic that is published first after each
  // connect, ahead of the outbox (which holds the same state under its
  // number). now: published at once as well (the outbox could not take it).
  void setLinkPayload(const std::string& topic, const std::string& payload, bool now);

  // Published at once while connected (QoS 1), outside the outbox, and
  // forgotten when the link is down: for copies of state that are sent
  // again after each connect (Home Assistant discovery). An empty payload
  // clears a retained message.
  void publishDirect(const std::string& topic, const std::string& payload, bool retain);

  // Further topics to take (before start), and the handler for their
  // messages, which runs on the link's thread.
  using MessageHandler =
      std::function<void(const std::string& topic, const std::string& body, bool retained)>;
  void takeAlso(std::vector<std::string> topics, MessageHandler handler);

  // The MQTT 5 correlation data of the command being handled (only within
  // the command handler, on the link's thread; empty for none).
  const std::string& commandCorrelation() const { return correlation_; }

  bool connected() const { return connected_.load(); }
  const std::string& clientId() const { return clientId_; }  // once started
  int64_t published() const { return published_.load(); }
  int64_t sent() const { return sent_.load(); }
  int64_t connects() const { return connects_.load(); }
  // Entries the broker's library refused for good (set aside, not published).
  int64_t unpublishable() const { return unpublishable_.load(); }

 private:
  void run();
  bool connectOnce();
  bool serve();  // false when the link was lost
  void fill();
  void publishLinkPayload(bool onlyWhenDue);
  bool pump(int timeoutMs);
  void dropClient();
  void sleepUnlessStopped(int ms);
  std::string where() const;

  static void onConnect(mosquitto*, void* self, int rc);
  static void onDisconnect(mosquitto*, void* self, int rc);
  static void onDisconnectV5(mosquitto*, void* self, int rc, const mosquitto_property*);
  static void onPublish(mosquitto*, void* self, int mid);
  static void onMessage(mosquitto*, void* self, const mosquitto_message* message,
                        const mosquitto_property* props);
  static void onLog(mosquitto*, void* self, int level, const char* text);

  const BridgeConfig config_;
  Outbox& outbox_;
  CommandHandler onCommand_;
  std::vector<std::string> resultTopics_;  // each platform's PREFIX/cmd/result
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> drainUntilEmptyMs_{0};
  std::atomic<bool> connected_{false};
  std::atomic<bool> waiting_{false};  // the thread is about to wait, or waits
  std::atomic<int64_t> published_{0};
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> connects_{0};
  std::atomic<int64_t> unpublishable_{0};

  std::mutex linkMutex_;                             // linkPayloads_, linkNow_ and direct_
  std::map<std::string, std::string> linkPayloads_;  // by topic
  std::vector<OutboxEntry> direct_;
  std::vector<std::string> alsoTopics_;
  MessageHandler onOther_;
  bool linkNow_ = false;

  // The link thread's own state.
  mosquitto* mosq_ = nullptr;
  std::string clientId_;
  int connackRc_ = -1;     // -1: none yet
  int disconnectRc_ = -1;  // the broker's reason (MQTT 5) or the library's code
  bool lost_ = false;
  int lastErrno_ = 0;                // the system's reason when the link failed on a call of its own
  std::map<int, int64_t> inflight_;  // message id -> sequence number
  std::vector<int64_t> acked_;
  int64_t cursor_ = 0;  // the highest sequence number handed to the client
  std::string lastLibraryError_;
  std::string correlation_;
  std::string lastFailure_;  // the last connect failure logged, to log each kind once
};

}  // namespace bridge

#endif  // SDK4200_BRIDGE_BROKER_LINK_H
