// The supervisor in real time: heartbeats, the silence limit and the
// reconnect. Each test takes about half a minute; ctest runs them side by
// side.
#include <chrono>

#include "e2e_support.h"

using namespace e2e;

namespace {

using sim::kHeartbeat;
using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Waits for the n-th connection the platform accepts; the time it came.
bool waitForConnection(sim::Platform& platform, int n, int timeoutMs, double* at, Clock::time_point since) {
  for (int waited = 0; waited < timeoutMs; waited += 20) {
    if (platform.connectionsAccepted() >= n) {
      *at = secondsSince(since);
      return true;
    }
    sleepMs(20);
  }
  return false;
}

}  // namespace

TEST_F(LinkTest, HeartbeatsEveryThreeSecondsAndNoneInTheFirst) {
  Clock::time_point start = Clock::now();
  connectLink();
  sleepMs(2000);
  EXPECT_EQ(0u, platform.countOfType(kHeartbeat)) << "none before the seventh pass";
  ASSERT_TRUE(platform.waitForType(kHeartbeat, 1, kWaitMs));
  double first = secondsSince(start);
  ASSERT_TRUE(platform.waitForType(kHeartbeat, 3, kWaitMs));
  double third = secondsSince(start);
  EXPECT_GE(first, 2.8);
  EXPECT_LE(first, 5.0);
  EXPECT_GE(third - first, 5.8) << "two periods of about 3 s";
  EXPECT_LE(third - first, 8.0);
  for (const sim::Packet& p : platform.received()) {
    ASSERT_EQ(kHeartbeat, p.type);
    EXPECT_EQ((sim::Bytes{0xAB, 0xCD, 0xEF, 0xAB, 0x00, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), p.raw);
  }
}

TEST_F(LinkTest, SilentPlatformIsClosedAndReconnected) {
  connectLink(1);
  Clock::time_point connected = Clock::now();
  ASSERT_TRUE(capture.waitForText(kDisconnectedJson, 30000));
  double closedAt = secondsSince(connected);
  EXPECT_GE(closedAt, 17.5);
  EXPECT_LE(closedAt, 22.5);
  double reconnectedAt = 0;
  ASSERT_TRUE(waitForConnection(platform, 2, kWaitMs, &reconnectedAt, connected));
  EXPECT_LE(reconnectedAt - closedAt, 2.0) << "reconnected in the same check";
  ASSERT_TRUE(capture.waitForText(kConnectedJson, kWaitMs, 2));
  std::vector<Message> m = capture.messages();
  ASSERT_EQ(3u, m.size());
  EXPECT_EQ(kDisconnectedJson, m[1].text);
}

TEST_F(LinkTest, SilentPlatformWithoutReconnectStaysDown) {
  connectLink(0);
  ASSERT_TRUE(capture.waitForText(kDisconnectedJson, 30000));
  ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
  sleepMs(4000);  // more than one further check
  EXPECT_EQ(1, platform.connectionsAccepted());
  EXPECT_EQ(2u, capture.count());
}

TEST_F(LinkTest, PlatformThatAnswersHeartbeatsKeepsTheLink) {
  platform.setAnswerHeartbeats(true);
  connectLink(1);
  sleepMs(25000);
  EXPECT_TRUE(platform.clientConnected());
  EXPECT_EQ(1, platform.connectionsAccepted());
  EXPECT_EQ(1u, capture.count());
  EXPECT_GE(platform.countOfType(kHeartbeat), 6u);
}

// The reconnect after a disconnect is made on the supervisor's thread and
// delivers its connected message there; an uninit from inside that
// callback returns at once and leaves nothing behind.
TEST_F(LinkTest, DisconnectIsFollowedByAReconnectThatMayUninitFromItsCallback) {
  platform.setAnswerHeartbeats(true);
  connectLink(1);
  std::atomic<int> uninitResult{-2};
  std::atomic<double> uninitTook{-1};
  ScopedHook hook(capture, [&](const Message& m) {
    if (m.text != kConnectedJson) return;
    Clock::time_point t = Clock::now();
    uninitResult.store(vexa_pax4200_client_uninit());
    uninitTook.store(secondsSince(t));
  });
  ASSERT_EQ(1, vexa_pax4200_client_disconnect());
  Clock::time_point closed = Clock::now();
  double reconnectedAt = 0;
  ASSERT_TRUE(waitForConnection(platform, 2, 30000, &reconnectedAt, closed));
  EXPECT_GE(reconnectedAt, 17.5);
  EXPECT_LE(reconnectedAt, 22.5);
  for (int i = 0; i < kWaitMs / 10 && uninitResult.load() == -2; ++i) sleepMs(10);
  EXPECT_EQ(1, uninitResult.load());
  EXPECT_LT(uninitTook.load(), 3.0);
  ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
  platform.clearReceived();
  sleepMs(3500);
  EXPECT_EQ(0u, platform.received().size()) << "no heartbeat after uninit";
  EXPECT_EQ(2, platform.connectionsAccepted());
  EXPECT_EQ(3u, capture.count()) << "up, down, up again, and nothing after the uninit";
}

// A connect that fails still stores its address (a text that is no address
// stores nothing), and the supervisor reconnects to it once a platform is
// there.
TEST(SupervisorTiming, FailedConnectLeavesTheAddressToReconnectTo) {
  Capture& capture = Capture::instance();
  uint16_t port = 0;
  {
    sim::Platform probe;
    ASSERT_TRUE(probe.listen("127.0.0.1", 0));
    port = probe.port();
  }
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 1));
  EXPECT_EQ(0, vexa_pax4200_client_connect("127.0.0.1", port, 2));
  Clock::time_point failed = Clock::now();
  EXPECT_EQ(0, vexa_pax4200_client_connect("localhost", port + 1, 2));
  sim::Platform platform;
  platform.setAnswerHeartbeats(true);
  ASSERT_TRUE(platform.listen("127.0.0.1", port));
  double at = 0;
  ASSERT_TRUE(waitForConnection(platform, 1, 30000, &at, failed));
  EXPECT_GE(at, 17.5);
  EXPECT_LE(at, 22.5);
  EXPECT_TRUE(capture.waitForText(kConnectedJson, kWaitMs));
  EXPECT_EQ(1, vexa_pax4200_client_uninit());
}
