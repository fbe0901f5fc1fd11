#include "platform_client.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "SDK4200Client.h"
#ifdef SDK_BRIDGE_INSTANCE
#include "sdk4200.h"
#endif

namespace bridge {

namespace {

// The one-platform interface takes a plain function: the one client it
// serves is found through this.
class SinglePlatformClient;
std::atomic<SinglePlatformClient*> g_client{nullptr};
std::atomic<int> g_inCallback{0};

class SinglePlatformClient : public PlatformClient {
 public:
  ~SinglePlatformClient() override {
    stop();
    waitForEvents(0);
  }

  bool open(const PlatformConfig& p, EventHandler handler, std::string* error) override {
    SinglePlatformClient* none = nullptr;
    if (!g_client.compare_exchange_strong(none, this)) {
      *error = "the library serves one platform per process";
      return false;
    }
    config_ = p;
    handler_ = std::move(handler);
    if (!vexa_pax4200_client_init(onMessage, p.autoReconnect ? 1 : 0)) {
      g_client.store(nullptr);
      *error = "the library refused to start";
      return false;
    }
    started_ = true;
    if (p.form == 2) vexa_pax4200_client_set_export_type(2);
    return true;
  }

  bool connect() override {
    if (!vexa_pax4200_client_connect(config_.host.c_str(), config_.port, config_.timeoutS)) return false;
    if (config_.form == 2) vexa_pax4200_client_set_export_type(2);  // now the platform hears of it too
    return true;
  }

  void queryDictionary() override { vexa_pax4200_client_query_cidinfo(); }

  CommandExports exports() override {
    return {vexa_pax4200_client_operate_place,        vexa_pax4200_client_operate_remove,
            vexa_pax4200_client_operate_bypass,       vexa_pax4200_client_operate_place_gx204,
            vexa_pax4200_client_operate_bypass_gx204, vexa_pax4200_client_get_machinelist,
            vexa_pax4200_client_get_machine_areainfo};
  }

  bool refusalsCarryRequests() const override { return false; }

  void stop() override {
    if (!started_) return;
    started_ = false;
    vexa_pax4200_client_uninit();  // the library says nothing more, not even that the link is down
  }

  void waitForEvents(int ms) override {
    SinglePlatformClient* self = this;
    g_client.compare_exchange_strong(self, nullptr);
    for (int waited = 0; g_inCallback.load() > 0 && waited < ms; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

 private:
  static void SDK4200_STDCALL onMessage(const char* text, int length) {
    g_inCallback.fetch_add(1);
    if (SinglePlatformClient* c = g_client.load()) {
      PlatformEvent e;
      e.text = text ? text : "";
      e.length = text ? length : 0;
      c->handler_(e);
    }
    g_inCallback.fetch_sub(1);
  }

  PlatformConfig config_;
  EventHandler handler_;
  bool started_ = false;
};

#ifdef SDK_BRIDGE_INSTANCE
// A client of the instance interface, in its callback form: the library
// says each event's kind, a link-down's reason and the request an answer
// or a refusal belongs to.
class InstanceClient : public PlatformClient {
 public:
  ~InstanceClient() override {
    stop();
    waitForEvents(kCloseWaitMs);
  }

  bool open(const PlatformConfig& p, EventHandler handler, std::string* error) override {
    config_ = p;
    handler_ = std::move(handler);
    sdk4200_options o;
    sdk4200_options_init(&o);
    o.auto_reconnect = p.autoReconnect ? 1 : 0;
    o.form = p.form == 2 ? 2 : 1;
    o.name = p.name.empty() ? nullptr : p.name.c_str();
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
    const int32_t rc = sdk4200_connect(client_, config_.host.c_str(), config_.port, config_.timeoutS * 1000);
    if (rc != SDK4200_OK) return false;
    if (config_.form == 2) sdk4200_set_form(client_, 2);  // now the platform hears of it too
    return true;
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
            [c](int m) { return sdk4200_get_machine_areainfo(c, m); }};
  }

  bool refusalsCarryRequests() const override { return true; }

  // Events after this are not handed to the bridge (as the one-platform
  // interface says nothing after its stop), and the link is closed.
  void stop() override {
    if (!client_ || stopped_.exchange(true)) return;
    sdk4200_disconnect(client_);
  }

  // sdk4200_close waits for a running event itself; it is called only once
  // none runs, so that a stuck one cannot hold the stop.
  void waitForEvents(int ms) override {
    if (!client_) return;
    for (int waited = 0; running_.load() > 0 && waited < ms; waited += 10)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running_.load() > 0) return;  // left open: closing would wait for it
    sdk4200_close(client_);
    client_ = nullptr;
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
#endif

}  // namespace

std::unique_ptr<PlatformClient> makeSinglePlatformClient() {
  return std::make_unique<SinglePlatformClient>();
}

#ifdef SDK_BRIDGE_INSTANCE
bool severalPlatformsBuiltIn() { return true; }
std::unique_ptr<PlatformClient> makeInstanceClient() { return std::make_unique<InstanceClient>(); }
#else
bool severalPlatformsBuiltIn() { return false; }
std::unique_ptr<PlatformClient> makeInstanceClient() { return nullptr; }
#endif

}  // namespace bridge
