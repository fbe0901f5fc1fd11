// sdk4200-bridge-bench: the MQTT bridge end to end. The platform peer sends
// numbered one-entry alarms; a Mosquitto broker started here on a free
// loopback port carries them; a subscriber in this process takes the time
// of each. Measured in one run, against one broker and one subscriber:
//   - throughput: the peer's fastest stream through sdk4200-bridge (library,
//     outbox, publisher), and the same payloads from a plain libmosquitto
//     QoS 1 publisher with the same window;
//   - latency at 1,000 alarms/s from the peer's send (or the plain
//     publisher's publish) to the subscriber: p50, p99, max.
// Every alarm must arrive; a missing one fails the run.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_platform.h"
#include "workload.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWindow = 200;  // the bridge's own window of unacknowledged messages

double msBetween(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

int freePort() {
  sim::Platform probe;
  if (!probe.listen("127.0.0.1", 0)) return 0;
  int port = probe.port();
  probe.stop();
  return port;
}

// A child process, stopped with SIGTERM (then SIGKILL) when it goes.
class Child {
 public:
  bool start(const std::vector<std::string>& args, const std::string& log) {
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      FILE* f = std::freopen(log.c_str(), "w", stderr);
      (void)f;
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return true;
  }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  ~Child() { stop(); }

 private:
  pid_t pid_ = 0;
};

// The subscriber: the arrival time of each alarm by its packet number.
class Subscriber {
 public:
  bool connect(int port) {
    mosq_ = mosquitto_new("bench-sub", true, this);
    if (!mosq_) return false;
    mosquitto_message_callback_set(mosq_, [](mosquitto*, void* self, const mosquitto_message* m) {
      static_cast<Subscriber*>(self)->onMessage(m);
    });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
    mosquitto_subscribe(mosq_, nullptr, "bench/alarm/#", 1);
    return mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
  }
  ~Subscriber() {
    if (!mosq_) return;
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  // Expect packets 0..count-1 from now on; keep their payloads when asked.
  void expect(int count, bool keepPayloads) {
    std::lock_guard<std::mutex> lock(mutex_);
    arrivals_.assign(static_cast<size_t>(count), Clock::time_point());
    payloads_.assign(keepPayloads ? static_cast<size_t>(count) : 0, std::string());
    topics_.assign(payloads_.size(), std::string());
    arrived_ = 0;
    repeats_ = 0;
    marker_ = false;
  }
  bool waitAll(int timeoutMs) {
    return waitFor([this] { return arrived_ == arrivals_.size(); }, timeoutMs);
  }
  bool waitMarker(int timeoutMs) {
    return waitFor([this] { return marker_; }, timeoutMs);
  }
  std::vector<Clock::time_point> arrivals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrivals_;
  }
  std::vector<std::string> payloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
  }
  std::vector<std::string> topics() {
    std::lock_guard<std::mutex> lock(mutex_);
    return topics_;
  }
  size_t arrived() {
    std::lock_guard<std::mutex> lock(mutex_);
    return arrived_;
  }
  int repeats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return repeats_;
  }

 private:
  template <typename Pred>
  bool waitFor(Pred done, int timeoutMs) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < end) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return done();
  }
  void onMessage(const mosquitto_message* m) {
    Clock::time_point now = Clock::now();
    std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    size_t at = payload.find("\"connect\":");
    if (at == std::string::npos) return;
    long n = std::strtol(payload.c_str() + at + 10, nullptr, 10);
    std::lock_guard<std::mutex> lock(mutex_);
    if (n < 0) {
      marker_ = true;
      return;
    }
    if (static_cast<size_t>(n) >= arrivals_.size()) return;
    auto& slot = arrivals_[static_cast<size_t>(n)];
    if (slot != Clock::time_point()) {
      ++repeats_;
      return;
    }
    slot = now;
    ++arrived_;
    if (!payloads_.empty()) {
      payloads_[static_cast<size_t>(n)] = std::move(payload);
      topics_[static_cast<size_t>(n)] = m->topic;
    }
  }

  mosquitto* mosq_ = nullptr;
  std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
  std::vector<std::string> payloads_, topics_;
  size_t arrived_ = 0;
  int repeats_ = 0;
  bool marker_ = false;
};

// The plain publisher: QoS 1, at most kWindow unacknowledged, as the bridge.
class Publisher {
 public:
  bool connect(int port) {
    mosq_ = mosquitto_new("bench-plain", true, this);
    if (!mosq_) return false;
    mosquitto_int_option(mosq_, MOSQ_OPT_SEND_MAXIMUM, kWindow);
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_publish_callback_set(
        mosq_, [](mosquitto*, void* self, int) { static_cast<Publisher*>(self)->acked_.fetch_add(1); });
    if (mosquitto_connect(mosq_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return false;
    return mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
  }
  ~Publisher() {
    if (!mosq_) return;
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  // Publishes, waiting while kWindow are unacknowledged.
  bool publish(const std::string& topic, const std::string& payload) {
    while (sent_ - acked_.load() >= kWindow) std::this_thread::yield();
    ++sent_;
    return mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                             1, false) == MOSQ_ERR_SUCCESS;
  }

 private:
  mosquitto* mosq_ = nullptr;
  int64_t sent_ = 0;
  std::atomic<int64_t> acked_{0};
};

struct Latency {
  double p50 = 0, p99 = 0, max = 0;
};

Latency latencyOf(const std::vector<Clock::time_point>& sent, const std::vector<Clock::time_point>& arrived) {
  std::vector<double> ms;
  for (size_t i = 0; i < sent.size() && i < arrived.size(); ++i) ms.push_back(msBetween(sent[i], arrived[i]));
  std::sort(ms.begin(), ms.end());
  Latency l;
  if (ms.empty()) return l;
  l.p50 = ms[ms.size() / 2];
  l.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  l.max = ms.back();
  return l;
}

void paced(int count, int perSecond, const std::function<void(int)>& sendOne,
           std::vector<Clock::time_point>* at) {
  at->assign(static_cast<size_t>(count), Clock::time_point());
  Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    Clock::time_point due = start + std::chrono::microseconds(static_cast<int64_t>(i) * 1000000 / perSecond);
    while (Clock::now() < due) std::this_thread::sleep_for(std::chrono::microseconds(100));
    (*at)[static_cast<size_t>(i)] = Clock::now();
    sendOne(i);
  }
}

int fail(const std::string& why) {
  std::fprintf(stderr, "sdk4200-bridge-bench: %s\n", why.c_str());
  return 1;
}

// One GET on loopback, the answer read and dropped.
void httpGet(int port, const char* path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buffer[16384];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    }
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  bool shortRun = false;
  std::string out = ".";
  std::string bridgeExe = SDK_BRIDGE_PATH;
  bool features = false;  // the HTTP side, scraped while it runs, and Home Assistant discovery
  bool siteState = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--short") {
      shortRun = true;
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--bridge" && i + 1 < argc) {
      bridgeExe = argv[++i];
    } else if (a == "--features") {
      features = true;
    } else if (a == "--no-site-state") {
      siteState = false;
    } else {
      std::printf(
          "usage: sdk4200-bridge-bench [--short] [--out DIR] [--bridge PATH] [--features] [--no-site-state]\n"
          "Needs mosquitto on PATH; writes DIR/bridge-bench.md and keeps its scratch files in DIR.\n"
          "--features: the bridge with --http and --ha-discovery, /metrics and /api/state fetched\n"
          "once a second meanwhile.\n");
      return a == "--help" ? 0 : 2;
    }
  }
  std::error_code made;
  std::filesystem::create_directories(out, made);
  const int blast = shortRun ? 5000 : 30000;
  const int steady = shortRun ? 2000 : 10000;
  signal(SIGPIPE, SIG_IGN);
  mosquitto_lib_init();

  const int brokerPort = freePort();
  const std::string conf = out + "/bridge-bench-broker.conf";
  {
    std::ofstream f(conf);
    f << "listener " << brokerPort << " 127.0.0.1\nallow_anonymous true\npersistence false\n"
      << "max_queued_messages 0\nmax_inflight_messages 0\n";
  }
  Child broker;
  if (!broker.start({"mosquitto", "-c", conf}, out + "/bridge-bench-broker.log"))
    return fail("cannot start mosquitto");
  Subscriber sub;
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    up = sub.connect(brokerPort);
  }
  if (!up) return fail("the subscriber cannot connect to the broker (is mosquitto installed?)");

  sim::Platform peer;
  peer.setNoDelay(true);
  peer.setAnswerHeartbeats(true);
  peer.setKeepHistory(false);
  if (!peer.listen("127.0.0.1", 0)) return fail("the peer cannot listen");
  const std::string outbox = out + "/bridge-bench-outbox.db";
  for (const char* s : {"", "-wal", "-shm"}) std::remove((outbox + s).c_str());
  Child bridge;
  std::vector<std::string> bridgeArgs = {bridgeExe,
                                         "--platform",
                                         "127.0.0.1:" + std::to_string(peer.port()),
                                         "--broker",
                                         "127.0.0.1:" + std::to_string(brokerPort),
                                         "--prefix",
                                         "bench",
                                         "--outbox",
                                         outbox,
                                         "--log-level",
                                         "warn"};
  const int httpPort = features ? freePort() : 0;
  if (features) {
    bridgeArgs.insert(bridgeArgs.end(), {"--http", std::to_string(httpPort), "--ha-discovery"});
  }
  if (!siteState) bridgeArgs.insert(bridgeArgs.end(), {"--site-state", "no"});
  if (!bridge.start(bridgeArgs, out + "/bridge-bench-bridge.log")) return fail("cannot start the bridge");
  // A scraper and a status page left open: each fetches once a second.
  std::atomic<bool> scraping{features};
  std::thread scraper([&] {
    while (scraping.load()) {
      for (const char* path : {"/metrics", "/api/state"}) httpGet(httpPort, path);
      for (int i = 0; i < 20 && scraping.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  if (!peer.waitForClient(10000)) return fail("the bridge did not connect to the peer");
  sub.expect(0, false);
  peer.send(bench::dictionaryAndMarker());
  if (!sub.waitMarker(10000)) return fail("the bridge's first alarm did not reach the subscriber");

  // 1. Throughput through the bridge: the whole stream as fast as it goes.
  sub.expect(blast, true);
  Clock::time_point t0 = Clock::now();
  for (const sim::Bytes& chunk : bench::alarmStream(blast, 1, 64 * 1024)) peer.send(chunk);
  if (!sub.waitAll(120000))
    return fail("through the bridge " + std::to_string(sub.arrived()) + " of " + std::to_string(blast) +
                " alarms arrived");
  std::vector<Clock::time_point> a = sub.arrivals();
  const double bridgeRate = blast / (msBetween(t0, *std::max_element(a.begin(), a.end())) / 1000.0);
  const int bridgeRepeats = sub.repeats();
  std::vector<std::string> payloads = sub.payloads();
  std::vector<std::string> topics = sub.topics();

  // 2. The same payloads from a plain publisher.
  Publisher plain;
  if (!plain.connect(brokerPort)) return fail("the plain publisher cannot connect");
  sub.expect(blast, false);
  t0 = Clock::now();
  for (int i = 0; i < blast; ++i)
    plain.publish(topics[static_cast<size_t>(i)], payloads[static_cast<size_t>(i)]);
  if (!sub.waitAll(120000))
    return fail("from the plain publisher " + std::to_string(sub.arrived()) + " of " + std::to_string(blast) +
                " alarms arrived");
  a = sub.arrivals();
  const double plainRate = blast / (msBetween(t0, *std::max_element(a.begin(), a.end())) / 1000.0);

  // 3. Latency at 1,000 alarms/s, the peer's send to the subscriber.
  std::vector<Clock::time_point> sentAt;
  sub.expect(steady, false);
  std::vector<sim::Bytes> packets;
  for (int i = 0; i < steady; ++i) packets.push_back(bench::alarmPacket(i, 1));
  paced(
      steady, 1000, [&](int i) { peer.send(packets[static_cast<size_t>(i)]); }, &sentAt);
  if (!sub.waitAll(30000)) return fail("at 1,000/s " + std::to_string(sub.arrived()) + " alarms arrived");
  const Latency bridgeLatency = latencyOf(sentAt, sub.arrivals());

  // 4. The same pace from the plain publisher (the blast's payloads serve).
  sub.expect(steady, false);
  paced(
      steady, 1000,
      [&](int i) {
        size_t k = static_cast<size_t>(i) % payloads.size();
        std::string p = payloads[k];
        // The subscriber counts by packet number: renumber the copy.
        size_t at = p.find("\"connect\":");
        size_t end = p.find(',', at);
        p.replace(at + 10, end - at - 10, std::to_string(i));
        plain.publish(topics[k], p);
      },
      &sentAt);
  if (!sub.waitAll(30000))
    return fail("at 1,000/s from the plain publisher " + std::to_string(sub.arrived()) + " alarms arrived");
  const Latency plainLatency = latencyOf(sentAt, sub.arrivals());
  scraping.store(false);
  scraper.join();
  bridge.stop();
  broker.stop();
  peer.stop();
  mosquitto_lib_cleanup();

  char table[2048];
  std::snprintf(
      table, sizeof table,
      "| %d one-entry alarms, loopback | sdk4200-bridge (outbox on%s) | plain libmosquitto QoS 1 | ratio |\n"
      "|---|---|---|---|\n"
      "| throughput, alarms/s | %.0f | %.0f | %.2f |\n"
      "| latency at 1,000/s, p50 ms (%d alarms) | %.2f | %.2f | |\n"
      "| latency at 1,000/s, p99 ms | %.2f | %.2f | |\n"
      "| latency at 1,000/s, max ms | %.2f | %.2f | |\n"
      "| repeats through the bridge | %d | | |\n",
      blast, features ? ", HTTP and discovery" : "", bridgeRate, plainRate, bridgeRate / plainRate, steady,
      bridgeLatency.p50, plainLatency.p50, bridgeLatency.p99, plainLatency.p99, bridgeLatency.max,
      plainLatency.max, bridgeRepeats);
  std::fputs(table, stdout);
  std::ofstream(out + (features ? "/bridge-bench-features.md" : "/bridge-bench.md")) << table;
  return 0;
}
