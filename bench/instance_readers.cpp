/*
 * Turns SDK clients that are opened up front into Sessions that feed a run's Sink.
 * instanceClientsOpen fills one vector per form, and a session maker looks its client up by index
 * when a run starts. In the callback form, onEvent reads a sink pointer that the session sets for
 * its own lifetime; in the pull form, waitFor fetches the events itself and hands them on.
 * Sessions hold references into the vectors, so the clients must be opened before a maker is
 * invoked and closed only after its session is gone.
 */
#include "instance_readers.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sdk4200.h"
#include "sink.h"

namespace bench {

namespace {

constexpr int32_t kConnectTimeoutMs = 5000;
constexpr int32_t kPullSliceMs = 100;

// A client of the callback form hands each event's text to the sink of the
// run under way, if any.
struct CallbackClient {
  sdk4200_client* client = nullptr;
  // Null between runs, and onEvent then drops the event. Atomic because a session sets and clears
  // it while events may be arriving.
  std::atomic<Sink*> sink{nullptr};
};

struct PullClient {
  sdk4200_client* client = nullptr;
};

std::vector<CallbackClient> g_callback;
std::vector<PullClient> g_pull;

void SDK4200_CALL onEvent(void* context, const sdk4200_event* event) {
  // The acquire pairs with the release store in CallbackSession's constructor, so the sink's setup
  // is visible here before its first use.
  Sink* sink = static_cast<CallbackClient*>(context)->sink.load(std::memory_order_acquire);
  if (sink) sink->accept(event->text, event->text_length);
}

bool connectTo(sdk4200_client* client, uint16_t port) {
  return sdk4200_connect(client, "127.0.0.1", port, kConnectTimeoutMs) == SDK4200_OK;
}

class CallbackSession : public Session {
 public:
  CallbackSession(CallbackClient& c, Sink& sink) : c_(c) { c_.sink.store(&sink, std::memory_order_release); }
  ~CallbackSession() override { c_.sink.store(nullptr, std::memory_order_release); }

  bool open(uint16_t port) override { return connectTo(c_.client, port); }

  bool waitFor(Sink& sink, int32_t markers, int64_t messages, int timeoutMs) override {
    return watch(sink, markers, messages, timeoutMs);
  }

  void close() override { sdk4200_disconnect(c_.client); }

 private:
  CallbackClient& c_;
};

class PullSession : public Session {
 public:
  PullSession(PullClient& c, int batch) : c_(c), events_(static_cast<size_t>(batch)) {}

  bool open(uint16_t port) override {
    drain();  // what the last run's end left: its link-down
    return connectTo(c_.client, port);
  }

  // Events move only while this loop runs. A negative count ends the wait as failed; zero just
  // goes round to test the deadline again.
  bool waitFor(Sink& sink, int32_t markers, int64_t messages, int timeoutMs) override {
    uint64_t deadline = plat::monotonicMs() + static_cast<uint64_t>(timeoutMs);
    while (sink.markers() < markers || sink.received() < messages) {
      uint64_t now = plat::monotonicMs();
      if (now >= deadline) return false;
      // With 250 ms left the slice is 100, with 30 ms left it is 30. The bound also makes the
      // narrowing cast fit.
      int32_t slice = static_cast<int32_t>(std::min<uint64_t>(deadline - now, kPullSliceMs));
      int32_t n = sdk4200_next_events(c_.client, events_.data(), static_cast<int32_t>(events_.size()), slice);
      if (n < 0) return false;
      for (int32_t i = 0; i < n; ++i) sink.accept(events_[i].text, events_[i].text_length);
    }
    return true;
  }

  void close() override {
    sdk4200_disconnect(c_.client);
    // Discards what is still queued, so that it is not counted in this client's next run.
    drain();
  }

 private:
  void drain() {
    while (sdk4200_next_events(c_.client, events_.data(), static_cast<int32_t>(events_.size()), 0) > 0) {
    }
  }

  PullClient& c_;
  // Sized once to the batch, which is also the most one call may return. Each call overwrites it,
  // so waitFor hands the texts on before it pulls again.
  std::vector<sdk4200_event> events_;
};

sdk4200_client* openClient(const std::string& name, CallbackClient* callback, bool logDir) {
  sdk4200_options options;
  sdk4200_options_init(&options);
  options.name = name.c_str();
  std::error_code ec;
  // create_directories also returns false when the directory already exists, but then leaves ec
  // clear. Only false together with an error is a failure.
  if (logDir && !std::filesystem::create_directories(name, ec) && ec) return nullptr;
  if (logDir) options.log_dir = name.c_str();
  if (callback) {
    options.on_event = onEvent;
    options.event_context = callback;
  }
  sdk4200_client* client = nullptr;
  return sdk4200_open(&options, &client) == SDK4200_OK ? client : nullptr;
}

}  // namespace

bool instanceClientsOpen(int count, bool logDirs) {
  // Built at full size before a client opens: the address of each CallbackClient becomes its event
  // context, so the elements must not move afterwards.
  g_callback = std::vector<CallbackClient>(static_cast<size_t>(count));
  g_pull = std::vector<PullClient>(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    CallbackClient& c = g_callback[static_cast<size_t>(i)];
    c.client = openClient("callback-" + std::to_string(i + 1), &c, logDirs);
    g_pull[static_cast<size_t>(i)].client = openClient("pull-" + std::to_string(i + 1), nullptr, logDirs);
    if (!c.client || !g_pull[static_cast<size_t>(i)].client) {
      instanceClientsClose();
      return false;
    }
  }
  return true;
}

void instanceClientsClose() {
  // Clients are closed before the vectors are cleared, because the callback clients' contexts
  // point into g_callback.
  for (CallbackClient& c : g_callback) sdk4200_close(c.client);
  for (PullClient& c : g_pull) sdk4200_close(c.client);
  g_callback.clear();
  g_pull.clear();
}

SessionMaker instanceCallbackSession(int client) {
  // The lookup happens when the maker is invoked, not here, so a maker may be created before the
  // clients are open. An index out of range throws from at().
  return [client](Sink& sink) -> std::unique_ptr<Session> {
    return std::make_unique<CallbackSession>(g_callback.at(static_cast<size_t>(client)), sink);
  };
}

SessionMaker instancePullSession(int client, int batch) {
  return [client, batch](Sink&) -> std::unique_ptr<Session> {
    return std::make_unique<PullSession>(g_pull.at(static_cast<size_t>(client)), batch);
  };
}

}  // namespace bench
