#include "platform_client.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "sdk4200.h"

namespace bridge {

namespace {

// A client of the instance interface, in its callback form: the library
// says each event's kind, a link-down's reason and the request an answer
// or a refusal belongs to.
class InstanceClient : public PlatformClient {
 public:
  // Closed only here, when nothing can call it any more (the commands run
  // on the broker's thread until the end), and only once no event of it
  // runs: sdk4200_close waits for a running one, and a stuck one must not
  // hold the exit. A client that is stopped answers requests with
  // SDK4200_E_LINK_DOWN.
  ~InstanceClient() override {
    stop();
    waitForEvents(kCloseWaitMs);
    if (client_ && running_.load() == 0) sdk4200_close(client_);
  }

  bool open(const PlatformConfig& p, EventHandler handler, std::string* error) override {
    config_ = p;
    handler_ = std::move(handler);
    sdk4200_options o;
    sdk4200_options_init(&o);
    o.auto_reconnect = p.autoReconnect ? 1 : 0;
    o.form = p.form == 2 ? SDK4200_FORM_XML : SDK4200_FORM_JSON;
    o.name = config_.name.empty() ? nullptr : config_.name.c_str();
    o.on_event = onEvent;
    o.event_context = this;
    const int32_t rc = sdk4200_open(&o, &client_);
    if (rc != SDK4200_OK) {
      client_ = nullptr;
      *error = std::string("the library refused to open a client: ") + sdk4200_strerror(rc);
      return false;
    }
    return true;
  }

  bool connect() override {
    // The library tells each new link the client's form itself.
    return sdk4200_connect(client_, config_.host.c_str(), config_.port, config_.timeoutS * 1000) ==
           SDK4200_OK;
  }

  void queryDictionary() override { sdk4200_query_dictionary(client_); }

  CommandExports exports() override {
    sdk4200_client* c = client_;
    return {[c](int m, int a, int u) { return sdk4200_operate_place(c, m, a, u); },
            [c](int m, int a, int u) { return sdk4200_operate_remove(c, m, a, u); },
            [c](int m, int z, int on) { return sdk4200_operate_bypass(c, m, z, on); },
            [c](int m, int a, int u) { return sdk4200_operate_place_gx204(c, m, a, u); },
            [c](int m, int a, int z, int on) { return sdk4200_operate_bypass_gx204(c, m, a, z, on); },
            [c] { return sdk4200_get_machine_list(c); },
            [c](int m) { return sdk4200_get_machine_areainfo(c, m); },
            SDK4200_E_LINK_DOWN};
  }

  // Events after this are not handed to the bridge, and the link is closed:
  // what is told after the stop (the link's end) is not the bridge's news.
  void stop() override {
    if (!client_ || stopped_.exchange(true)) return;
    sdk4200_disconnect(client_);
  }

  void waitForEvents(int ms) override {
    for (int waited = 0; running_.load() > 0 && waited < ms; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  static constexpr int kCloseWaitMs = 5000;

  static EventKind kindOf(int32_t kind) {
    switch (kind) {
      case SDK4200_EVENT_LINK_UP:
        return EventKind::LinkUp;
      case SDK4200_EVENT_LINK_DOWN:
        return EventKind::LinkDown;
      case SDK4200_EVENT_CONNECT_FAILED:
        return EventKind::ConnectFailed;
      case SDK4200_EVENT_ALARM:
        return EventKind::Alarm;
      case SDK4200_EVENT_MACHINE_STATUS:
        return EventKind::MachineStatus;
      case SDK4200_EVENT_DICTIONARY_ENTRY:
        return EventKind::DictionaryEntry;
      case SDK4200_EVENT_ANSWER:
        return EventKind::Answer;
      case SDK4200_EVENT_REFUSAL:
        return EventKind::Refusal;
      default:
        return EventKind::FromText;  // a kind of a later library: the text tells
    }
  }

  static void SDK4200_CALL onEvent(void* context, const sdk4200_event* event) {
    auto* self = static_cast<InstanceClient*>(context);
    if (!event) return;
    self->running_.fetch_add(1);
    if (!self->stopped_.load()) {
      PlatformEvent e;
      e.kind = kindOf(event->kind);
      e.requestId = event->request_id;
      if (event->reason) e.reason = event->reason;
      e.text = event->text ? event->text : "";
      e.length = event->text && event->text_length > 0 ? event->text_length : 0;
      self->handler_(e);
    }
    self->running_.fetch_sub(1);
  }

  PlatformConfig config_;
  EventHandler handler_;
  sdk4200_client* client_ = nullptr;
  std::atomic<bool> stopped_{false};
  std::atomic<int> running_{0};
};

}  // namespace

std::unique_ptr<PlatformClient> makePlatformClient() { return std::make_unique<InstanceClient>(); }

}  // namespace bridge
