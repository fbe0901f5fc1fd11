#include "platform_client.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "SDK4200Client.h"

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

}  // namespace

std::unique_ptr<PlatformClient> makeSinglePlatformClient() {
  return std::make_unique<SinglePlatformClient>();
}

bool severalPlatformsBuiltIn() { return false; }

std::unique_ptr<PlatformClient> makeInstanceClient() { return nullptr; }

}  // namespace bridge
