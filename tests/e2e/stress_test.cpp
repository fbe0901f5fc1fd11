// Many host threads calling the exports at random while the platform drops
// the link at random; and many link cycles that must leave descriptors,
// threads and memory where they were.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "e2e_support.h"

using namespace e2e;

// The sanitizers' allocators keep freed memory in quarantine, and their
// leak checker covers what this test's memory figures would.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SDK_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SDK_TEST_SANITIZED 1
#endif
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Every call must come back within this; a deadlock shows as a call that
// does not, and is reported instead of hanging the run.
constexpr int kCallBoundMs = 15000;

class CallWatch {
 public:
  explicit CallWatch(int threads) : started_(static_cast<size_t>(threads)) {
    for (auto& s : started_) s.store(0);
  }
  void begin(int thread) { started_[static_cast<size_t>(thread)].store(nowMs()); }
  void end(int thread) {
    int64_t took = nowMs() - started_[static_cast<size_t>(thread)].load();
    int64_t longest = longest_.load();
    while (took > longest && !longest_.compare_exchange_weak(longest, took)) {
    }
    started_[static_cast<size_t>(thread)].store(0);
  }
  // The age of the oldest call still running, in ms.
  int64_t oldest() const {
    int64_t now = nowMs(), age = 0;
    for (const auto& s : started_) {
      int64_t t = s.load();
      if (t != 0 && now - t > age) age = now - t;
    }
    return age;
  }
  int64_t longest() const { return longest_.load(); }

 private:
  static int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count() + 1;
  }
  std::vector<std::atomic<int64_t>> started_;
  std::atomic<int64_t> longest_{0};
};

int randomCall(std::mt19937& rng, uint16_t port) {
  switch (rng() % 9) {
    case 0:
    case 1:
      return vexa_pax4200_client_connect("127.0.0.1", port, 1);
    case 2:
      return vexa_pax4200_client_disconnect();
    case 3:
      return vexa_pax4200_client_operate_place(1, 2, 3);
    case 4:
      return vexa_pax4200_client_operate_bypass_gx204(1, 2, 3, 4);
    case 5:
      return vexa_pax4200_client_get_machinelist();
    case 6:
      return vexa_pax4200_client_get_machine_areainfo(static_cast<int>(rng() % 10));
    case 7:
      return vexa_pax4200_client_query_cidinfo();
    default:
      return vexa_pax4200_client_set_export_type(1 + static_cast<int>(rng() % 2));
  }
}

size_t entriesIn(const char* folder) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

struct MemoryKiB {
  long inUse = 0;  // heap bytes handed out and not yet freed
  long resident = 0;
};

MemoryKiB memoryKiB() {
  MemoryKiB m;
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  statm >> size >> m.resident;
  m.resident *= 4;
#if defined(__GLIBC__)
  struct mallinfo2 heap = mallinfo2();
  m.inUse = static_cast<long>((heap.uordblks + heap.hblkhd) / 1024);
#endif
  return m;
}

}  // namespace

TEST_F(LinkTest, EightHostThreadsAtRandomWhileThePlatformDrops) {
  constexpr int kThreads = 8;
  constexpr int kSeconds = 20;
  platform.setAnswerHeartbeats(true);
  platform.setPacketHandler([](sim::Platform& p, const sim::Packet& packet) {
    if (packet.type == 0x0400) {  // answer the list request in three chunks
      p.sendPacket(0x0400, 1);
      p.sendPacket(0x0400, 2, sim::Bytes(100, 'L'));
      p.sendPacket(0x0400, 3);
    }
  });
  // Some callbacks call back into the library on their own thread.
  std::atomic<int> nested{0};
  ScopedHook hook(capture, [&](const Message& m) {
    if (m.length % 7 == 0 && nested.fetch_add(1) % 5 == 0) vexa_pax4200_client_query_cidinfo();
    if (m.length % 11 == 0) vexa_pax4200_client_set_export_type(1);
  });
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 1));

  CallWatch watch(kThreads);
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::atomic<int> hostsDone{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t) {
    hosts.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(1000 + t));
      while (!stop.load()) {
        watch.begin(t);
        randomCall(rng, platform.port());
        watch.end(t);
        calls.fetch_add(1);
        if (rng() % 4 == 0) sleepMs(static_cast<int>(rng() % 5));
      }
      hostsDone.fetch_add(1);
    });
  }
  std::thread chaos([&] {
    std::mt19937 rng(7);
    while (!stop.load()) {
      if (platform.clientConnected()) {
        sim::Bytes burst;
        for (int i = 0; i < 20; ++i) {
          sim::append(burst,
                      sim::packet(0x0302, 0, sim::cidRecord(std::to_string(100 + rng() % 50), 1, "t", "m")));
          sim::append(burst, sim::packet(0x0304, 0, sim::machinePayload(1, 1, "10.1.1.1", 1, i)));
        }
        platform.send(burst);
      }
      sleepMs(static_cast<int>(20 + rng() % 200));
      if (rng() % 3 == 0) platform.dropClient(rng() % 2 == 0);
    }
  });

  Clock::time_point end = Clock::now() + std::chrono::seconds(kSeconds);
  while (Clock::now() < end) {
    if (watch.oldest() > kCallBoundMs) {
      ADD_FAILURE() << "a call has not returned for " << watch.oldest() << " ms";
      std::abort();  // a deadlock: stop here rather than hang the run
    }
    sleepMs(100);
  }
  stop.store(true);
  // Every host thread must leave its loop: a moment with no call running
  // proves nothing, since a thread that passed its stop check just before
  // stop was set still makes one more call.
  for (int i = 0; i < kCallBoundMs / 100 && hostsDone.load() < kThreads; ++i) sleepMs(100);
  if (hostsDone.load() < kThreads) {
    ADD_FAILURE() << "a call did not return after the run; the oldest has run " << watch.oldest() << " ms";
    std::abort();  // its thread cannot be joined
  }
  for (std::thread& h : hosts) h.join();
  chaos.join();
  EXPECT_LT(watch.longest(), kCallBoundMs);
  EXPECT_GT(calls.load(), 1000);
  EXPECT_EQ(1, vexa_pax4200_client_uninit());
  size_t atUninit = capture.count();
  EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
  sleepMs(300);
  EXPECT_EQ(atUninit, capture.count());
}

TEST_F(LinkTest, LinkCyclesLeaveDescriptorsThreadsAndMemoryWhereTheyWere) {
#if !defined(__linux__)
  GTEST_SKIP() << "reads /proc";
#endif
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  int sent = 0;
  auto cycle = [&](int n) {
    for (int i = 0; i < n; ++i) {
      size_t ends = capture.countOf(kDisconnectedJson);
      ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
      ASSERT_TRUE(platform.waitForClient(kWaitMs));
      int status = sent++;
      ASSERT_TRUE(platform.sendPacket(0x0304, 0, sim::machinePayload(1, 1, "x", 1, status)));
      ASSERT_TRUE(
          capture.waitForText("{\"message\":\"machine\",\"commtype\":1,\"connect\":1,\"ip\":\"x\",\"port\":1,"
                              "\"status\":" +
                                  std::to_string(status) + "}",
                              kWaitMs));
      platform.dropClient(i % 2 == 0);
      ASSERT_TRUE(capture.waitForText(kDisconnectedJson, kWaitMs, ends + 1));
      ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
    }
  };
  // The link threads end just after their last message: wait until the
  // counts settle before taking them.
  auto settled = [](const char* folder, size_t target) {
    size_t n = entriesIn(folder);
    for (int i = 0; i < 200 && n != target; ++i) {
      sleepMs(10);
      n = entriesIn(folder);
    }
    return n;
  };
  cycle(10);
  size_t fds = settled("/proc/self/fd", 0), threads = settled("/proc/self/task", 0);
  fds = settled("/proc/self/fd", fds);
  MemoryKiB before = memoryKiB();
  cycle(200);
  EXPECT_EQ(fds, settled("/proc/self/fd", fds));
  EXPECT_EQ(threads, settled("/proc/self/task", threads));
  // Each link allocates about 18 MiB of buffers, most of it never touched:
  // a leaked link shows in the heap in use, touched memory in the resident.
  MemoryKiB after = memoryKiB();
#if !defined(SDK_TEST_SANITIZED)
  EXPECT_LT(after.inUse - before.inUse, 1024L);
  // Under valgrind the resident figure is the tool's own, and its leak
  // check covers the heap.
  if (std::getenv("SDK_TEST_UNDER_VALGRIND") == nullptr) {
    EXPECT_LT(after.resident - before.resident, 8 * 1024L);
  }
  std::printf("heap in use %+ld KiB, resident %+ld KiB over 200 link cycles\n", after.inUse - before.inUse,
              after.resident - before.resident);
#else
  (void)after;
  (void)before;
#endif
}
