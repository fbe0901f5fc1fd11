/*
 * Measures readers by sending them prepared packets over loopback and timing what reaches each
 * one's Sink. A SessionMaker builds the reader, and Blaster connects it to a sending platform and
 * completes the setup exchange before timing begins. measureTogether then blasts one or more
 * readers at once, measureThroughput is its single-reader case, and measureLatency sends at a
 * fixed rate instead. The library's callback finds its sink through one global pointer, so only
 * one LibrarySession may exist at a time.
 */
#include "runs.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "SDK4200Client.h"
#include "alloc_counter.h"
#include "baseline.h"
#include "platform/platform.h"
#include "sim_platform.h"
#include "sink.h"
#include "workload.h"

namespace bench {

namespace {

constexpr size_t kSendChunk = 64 * 1024;
constexpr int kSetupTimeoutMs = 10000;
constexpr int kRunTimeoutMs = 120000;

// The callback has no context argument: the sink of the current run.
std::atomic<Sink*> g_librarySink{nullptr};

void SDK4200_STDCALL onMessage(const char* text, int length) {
  Sink* sink = g_librarySink.load(std::memory_order_acquire);
  if (sink) sink->accept(text, length);
}

class LibrarySession : public Session {
 public:
  // Set at construction, before open() connects, so that the first text already finds its sink.
  explicit LibrarySession(Sink& sink) { g_librarySink.store(&sink, std::memory_order_release); }
  ~LibrarySession() override { g_librarySink.store(nullptr, std::memory_order_release); }

  bool open(uint16_t port) override { return vexa_pax4200_client_connect("127.0.0.1", port, 5) == 1; }

  bool waitFor(Sink& sink, int32_t markers, int64_t messages, int timeoutMs) override {
    return watch(sink, markers, messages, timeoutMs);
  }

  void close() override { vexa_pax4200_client_disconnect(); }
};

class BaselineSession : public Session {
 public:
  explicit BaselineSession(const char* logPrefix) : baseline_(logPrefix) {}
  bool open(uint16_t port) override { return baseline_.connect(port); }
  // The baseline is given the sink only through this call, so the wait goes to pumpUntil instead
  // of polling with watch().
  bool waitFor(Sink& sink, int32_t markers, int64_t messages, int timeoutMs) override {
    return baseline_.pumpUntil(sink, markers, messages, timeoutMs);
  }
  void close() override { baseline_.close(); }

 private:
  Baseline baseline_;
};

// A platform peer that only sends: with reading off, it makes no
// allocation of its own while it blasts, so the count is the reader's.
struct Blaster {
  sim::Platform platform;
  std::unique_ptr<Session> session;

  bool start(const SessionMaker& reader, Sink& sink) {
    session = reader(sink);
    platform.setReading(false);
    // Each packet leaves the moment it is sent, so that a latency runs from
    // the send itself. Without it the peer holds a small send back until its
    // last one is acknowledged, and once the link carries traffic both ways
    // (the library's heartbeats) the reader's system delays that
    // acknowledgement by up to 40 ms: a stall of the sender's own making.
    platform.setNoDelay(true);
    // Port 0 lets the system choose a free port, which platform.port() then reports to the reader.
    if (!platform.listen("127.0.0.1", 0)) return false;
    if (!session->open(platform.port()) || !platform.waitForClient(5000)) return false;
    // Waits for the marker but for no messages, which keeps connecting and the dictionary out of
    // the timed part.
    return platform.send(dictionaryAndMarker()) && session->waitFor(sink, 1, 0, kSetupTimeoutMs);
  }

  ~Blaster() {
    // The reader disconnects before its peer stops. This also runs after a failed start(), when
    // the session may not have been made.
    if (session) session->close();
    platform.stop();
  }
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  // Takes the nearest rank, without interpolation: of 2000 values, p50 is rank 1000, at index 999;
  // of 10 values, p99 is rank 10, the largest. The clamp below keeps the rank within 1..size.
  size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<size_t>(rank, 1)) - 1];
}

}  // namespace

// For readers whose messages arrive without the waiting thread's help. The 1 ms poll does not blur
// the results, since they are computed from times the sink recorded.
bool watch(const Sink& sink, int32_t markers, int64_t messages, int timeoutMs) {
  uint64_t deadline = plat::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  while (sink.markers() < markers || sink.received() < messages) {
    if (plat::monotonicMs() >= deadline) return false;
    plat::sleepMs(1);
  }
  return true;
}

const char* readerName(Reader r) {
  switch (r) {
    case Reader::Library:
      return "library";
    case Reader::Baseline:
      return "raw baseline";
    case Reader::BaselineWithLog:
      break;
  }
  return "baseline + log work";
}

bool libraryInit() { return vexa_pax4200_client_init(onMessage, 0) == 1; }

void libraryUninit() { vexa_pax4200_client_uninit(); }

SessionMaker sessionOf(Reader reader) {
  // A null prefix makes the raw baseline, a given one the baseline with log work. That last case
  // leaves the switch so that every path returns a session.
  return [reader](Sink& sink) -> std::unique_ptr<Session> {
    switch (reader) {
      case Reader::Library:
        return std::make_unique<LibrarySession>(sink);
      case Reader::Baseline:
        return std::make_unique<BaselineSession>(nullptr);
      case Reader::BaselineWithLog:
        break;
    }
    return std::make_unique<BaselineSession>("baseline-");
  };
}

Together measureTogether(const std::vector<SessionMaker>& readers, int entries, int32_t packets) {
  Together together;
  const size_t n = readers.size();
  // Built once before timing and only read afterwards, so all the senders share it and none spends
  // measured time on making packets.
  std::vector<sim::Bytes> stream = alarmStream(packets, entries, kSendChunk);
  std::vector<std::unique_ptr<Sink>> sinks;
  // Declared after the sinks, so destroyed first: the sessions are closed and gone before the
  // sinks they refer to. The unique_ptrs keep both kinds at fixed addresses while the vectors
  // grow.
  std::vector<std::unique_ptr<Blaster>> blasters;
  for (size_t i = 0; i < n; ++i) {
    sinks.push_back(std::make_unique<Sink>());
    sinks[i]->reset(entries, packets, nullptr);
    blasters.push_back(std::make_unique<Blaster>());
    // One reader that fails to start abandons the whole run. The result then has nothing in each,
    // which measureThroughput checks for.
    if (!blasters[i]->start(readers[i], *sinks[i])) return together;
  }

  // Every thread exists before the count starts: making one allocates.
  const int64_t total = static_cast<int64_t>(entries) * packets;
  std::atomic<bool> go{false};
  // Lets a sender stop between chunks once the waits are over, instead of sending the rest to a
  // reader that timed out.
  std::atomic<bool> abandon{false};
  std::vector<std::atomic<int64_t>> startNs(n);
  // char and not bool, because vector<bool> packs its elements into shared words and the waiters
  // write theirs at the same time.
  std::vector<char> done(n, 0);
  std::vector<std::thread> senders, waiters;
  for (size_t i = 0; i < n; ++i) {
    senders.emplace_back([&, i] {
      while (!go.load()) plat::sleepMs(1);
      // Taken per sender, since each may notice go up to a poll later than the others.
      startNs[i].store(nowNs());
      for (const sim::Bytes& chunk : stream)
        if (abandon.load() || !blasters[i]->platform.send(chunk)) break;
    });
    // The first reader is waited for on this thread, each other one on a
    // thread of its own, so that readers that pull all read at once.
    if (i > 0)
      waiters.emplace_back([&, i] {
        while (!go.load()) plat::sleepMs(1);
        done[i] = blasters[i]->session->waitFor(*sinks[i], 1, total, kRunTimeoutMs);
      });
  }
  uint64_t before = benchAllocationCount();
  go.store(true);
  // start() has already seen the one marker asked for, so it is the message count that ends this
  // wait.
  done[0] = blasters[0]->session->waitFor(*sinks[0], 1, total, kRunTimeoutMs);
  for (std::thread& t : waiters) t.join();
  // Read before the senders are told to stop and joined, so the count covers just the span from go
  // to the last reader's finish.
  uint64_t after = benchAllocationCount();
  abandon.store(true);
  for (std::thread& t : senders) t.join();

  together.ok = true;
  int64_t firstNs = 0, lastNs = 0, messages = 0;
  for (size_t i = 0; i < n; ++i) {
    Throughput t;
    const Sink& sink = *sinks[i];
    t.messages = sink.received();
    t.errors = sink.errors();
    // Equality also catches surplus messages, which the wait itself lets through because it only
    // asks for at least the total.
    t.ok = done[i] && t.errors == 0 && t.messages == total;
    // From this reader's own first send to its last message: 840000 messages in 0.5 s give 1680000
    // per second.
    t.seconds = static_cast<double>(sink.lastNs() - startNs[i].load()) / 1e9;
    t.perSecond = t.seconds > 0 ? static_cast<double>(t.messages) / t.seconds : 0;
    // The count is not split by reader, so with several at once each one's entry holds the figure
    // for them all.
    if (benchAllocationsCounted()) t.allocations = static_cast<int64_t>(after - before);
    // Copied out because the sinks are gone once this function returns; a reader that did not
    // finish contributes no texts.
    if (done[i]) {
      for (int k = 0; k < sink.sampleCount(); ++k) {
        int length = 0;
        const char* text = sink.sample(k, &length);
        t.texts.emplace_back(text, static_cast<size_t>(length));
      }
    }
    together.ok = together.ok && t.ok;
    // The joint rate runs from the earliest start to the latest arrival and is not the sum of the
    // single rates. Two readers with 1000 messages each, running 0 to 10 ms and 1 to 11 ms, make
    // 2000 messages in 11 ms.
    firstNs = i == 0 ? startNs[i].load() : std::min(firstNs, startNs[i].load());
    lastNs = std::max(lastNs, sink.lastNs());
    messages += t.messages;
    together.each.push_back(std::move(t));
  }
  double seconds = static_cast<double>(lastNs - firstNs) / 1e9;
  together.perSecond = seconds > 0 ? static_cast<double>(messages) / seconds : 0;
  if (benchAllocationsCounted()) together.allocations = static_cast<int64_t>(after - before);
  return together;
}

Throughput measureThroughput(const SessionMaker& reader, int entries, int32_t packets) {
  Together together = measureTogether({reader}, entries, packets);
  return together.each.empty() ? Throughput{} : together.each[0];
}

Latency measureLatency(const SessionMaker& reader, int32_t samples, int ratePerSecond) {
  Latency l;
  std::vector<sim::Bytes> packets;
  for (int32_t i = 0; i < samples; ++i) packets.push_back(alarmPacket(i, 1));
  std::vector<int64_t> sent(static_cast<size_t>(samples), 0);
  std::vector<int64_t> arrived(static_cast<size_t>(samples), 0);
  auto sink = std::make_unique<Sink>();
  // The sink writes arrival times into this array, so it must outlive the session, as must the
  // sink. Both are declared before the blaster for that reason.
  sink->reset(1, samples, arrived.data());
  Blaster blaster;
  if (!blaster.start(reader, *sink)) return l;

  std::thread sender([&] {
    using Clock = std::chrono::steady_clock;
    auto period = std::chrono::nanoseconds(1000000000LL / ratePerSecond);
    // The lead of 20 ms puts the first send in the future, which gives this thread time to start
    // waiting.
    auto start = Clock::now() + std::chrono::milliseconds(20);
    for (int32_t i = 0; i < samples; ++i) {
      // Each send has its own due time counted from start, so a late one does not push back the
      // rest. At 500 per second the period is 2 ms and packet 100 is due at 200 ms.
      std::this_thread::sleep_until(start + i * period);
      sent[static_cast<size_t>(i)] = nowNs();
      if (!blaster.platform.send(packets[static_cast<size_t>(i)])) break;
    }
  });
  // The time the schedule takes plus a fixed margin: 2000 samples at 500 per second allow 4000 +
  // 10000 ms.
  int timeoutMs = static_cast<int>(static_cast<int64_t>(samples) * 1000 / ratePerSecond) + kSetupTimeoutMs;
  bool done = blaster.session->waitFor(*sink, 1, samples, timeoutMs);
  // The join also makes the sender's writes to sent visible here before they are used below.
  sender.join();

  l.errors = sink->errors();
  l.ok = done && l.errors == 0;
  // An incomplete run would leave zeros among the arrival times, and differences taken from those
  // would mean nothing.
  if (!l.ok) return l;
  for (int32_t i = 0; i < samples; ++i)
    l.micros.push_back(static_cast<double>(arrived[static_cast<size_t>(i)] - sent[static_cast<size_t>(i)]) /
                       1e3);
  // Sorts a copy, because micros keeps the order of sending for the plot's rows.
  std::vector<double> sorted = l.micros;
  std::sort(sorted.begin(), sorted.end());
  l.p50 = percentile(sorted, 0.50);
  l.p99 = percentile(sorted, 0.99);
  // Needs at least one sample, which the range of --samples ensures for values from the command
  // line.
  l.max = sorted.back();
  return l;
}

}  // namespace bench
