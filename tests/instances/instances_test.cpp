// Two instances of the core in one process, each against a platform of its
// own: what one receives, how long its callback takes and whether its link
// is up are its own.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/instance.h"
#include "api/lifecycle.h"
#include "platform/platform.h"
#include "sim_codec.h"
#include "sim_packet_types.h"
#include "sim_platform.h"

namespace {

constexpr int kWaitMs = 10000;

// What one instance's callback has received, with a switch that makes the callback stall on
// demand. The flags are atomic and the texts are under the mutex, because the callback and the
// test body may run on different threads.
struct Inbox {
  std::mutex mutex;
  std::vector<std::string> texts;
  std::atomic<bool> blockFirstMachine{false};
  std::atomic<bool> release{false};
  std::atomic<bool> blocked{false};

  void take(const char* text, int length) {
    std::string t(text, static_cast<size_t>(length));
    // exchange() disarms the stall as it is taken, so just one machine message is held for each
    // time the flag is set.
    if (t.find("\"machine\"") != std::string::npos && blockFirstMachine.exchange(false)) {
      blocked.store(true);
      // Gives up after about 20 s (2000 sleeps of 10 ms), so a test that fails before the release
      // does not hang the callback for good. That is longer than kWaitMs, so the stall outlasts
      // the waits made during it.
      for (int i = 0; i < 2000 && !release.load(); ++i) plat::sleepMs(10);
    }
    // Locked after the stall, so the test can still read this inbox while the callback is held;
    // the held text is not counted until then.
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(std::move(t));
  }
  size_t countContaining(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (const std::string& t : texts) n += t.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> lock(mutex);
    return texts;
  }
};

// Global because the callback is given no context pointer; each instance needs a function and an
// inbox of its own.
Inbox g_one, g_two;
void SDK4200_STDCALL toOne(const char* text, int length) { g_one.take(text, length); }
void SDK4200_STDCALL toTwo(const char* text, int length) { g_two.take(text, length); }

template <class Pred>
bool waitUntil(Pred pred, int ms) {
  uint64_t deadline = plat::monotonicMs() + static_cast<uint64_t>(ms);
  // The condition is tried before the clock, so it is checked at least once even with a wait of 0
  // ms.
  while (!pred()) {
    if (plat::monotonicMs() >= deadline) return false;
    plat::sleepMs(2);
  }
  return true;
}

sim::Bytes machineStatus(const char* ip, int32_t status) {
  return sim::packet(sim::kMachineStatus, 0, sim::machinePayload(1, 2, ip, 5000, status));
}

TEST(Instances, TwoInstancesKeepTheirEventsTheirStallsAndTheirLinksApart) {
  sim::Platform platformOne, platformTwo;
  ASSERT_TRUE(platformOne.listen("127.0.0.1", 0));
  ASSERT_TRUE(platformTwo.listen("127.0.0.1", 0));
  auto* one = new Instance;
  auto* two = new Instance;
  ASSERT_EQ(1, clientInit(*one, &toOne, 0));
  ASSERT_EQ(1, clientInit(*two, &toTwo, 0));
  ASSERT_EQ(1, clientConnect(*one, "127.0.0.1", platformOne.port(), 3));
  ASSERT_EQ(1, clientConnect(*two, "127.0.0.1", platformTwo.port(), 3));
  ASSERT_TRUE(platformOne.waitForClient(kWaitMs));
  ASSERT_TRUE(platformTwo.waitForClient(kWaitMs));

  // The second instance's host holds its callback; the first's events flow
  // all the same, in order, and none of either reaches the other.
  g_two.blockFirstMachine.store(true);
  ASSERT_TRUE(platformTwo.send(machineStatus("10.0.0.2", 1)));
  // The first platform sends nothing until the second callback is known to be held, so the 300
  // events below really arrive during the stall.
  ASSERT_TRUE(waitUntil([] { return g_two.blocked.load(); }, kWaitMs));
  constexpr int kEvents = 300;
  sim::Bytes stream;
  for (int i = 0; i < kEvents; ++i) sim::append(stream, machineStatus("10.0.0.1", i));
  ASSERT_TRUE(platformOne.send(stream));
  EXPECT_TRUE(waitUntil([] { return g_one.countContaining("\"machine\"") == kEvents; }, kWaitMs))
      << "one instance's stuck callback held the other's events";
  g_two.release.store(true);
  EXPECT_TRUE(waitUntil([] { return g_two.countContaining("\"machine\"") == 1; }, kWaitMs));
  std::vector<std::string> texts = g_one.copy();
  int next = 0;
  for (const std::string& t : texts) {
    if (t.find("\"machine\"") == std::string::npos) continue;
    EXPECT_NE(std::string::npos, t.find("\"10.0.0.1\"")) << "the other instance's event: " << t;
    // The closing brace ends the number, so status 1 cannot match 10 or 100. Counting up from 0
    // checks the order as well as the content.
    EXPECT_NE(std::string::npos, t.find("\"status\":" + std::to_string(next) + "}")) << t;
    ++next;
  }
  EXPECT_EQ(0u, g_two.countContaining("\"10.0.0.1\""));

  // Closing one leaves the other's link up.
  ASSERT_EQ(1, clientDisconnect(*two));
  EXPECT_TRUE(platformTwo.waitForClientGone(kWaitMs));
  EXPECT_TRUE(platformOne.clientConnected());
  // 1000 lies outside the 0 to 299 sent before, so a match can come only from this event, sent
  // after the other link closed.
  ASSERT_TRUE(platformOne.send(machineStatus("10.0.0.1", 1000)));
  EXPECT_TRUE(waitUntil([] { return g_one.countContaining("\"status\":1000}") == 1; }, kWaitMs));
  // The comma picks out the system message, where info follows the status; in a machine message
  // the status comes last, before the brace.
  EXPECT_EQ(1u, g_one.countContaining("\"status\":1,")) << "one connected message, no end, for the first";

  ASSERT_EQ(1, clientUninit(*one));
  ASSERT_EQ(1, clientUninit(*two));
  EXPECT_TRUE(waitUntil([] { return plat::threadsRunning() <= 2; }, kWaitMs))
      << "the instances' threads stay";
  // Freed after the wait above, so that the instances' threads have had time to end.
  delete one;
  delete two;
}

}  // namespace
