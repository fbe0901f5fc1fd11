// The supervisor's counting, driven pass by pass through its seam.
#include <gtest/gtest.h>

#include "api/supervisor.h"

namespace {

class FakeLink : public SupervisorTarget {
 public:
  bool initialised() override { return init; }
  bool hasServerAddress() override { return address; }
  bool hasSocket() override { return socket; }
  bool autoReconnect() override { return autoRe; }
  int32_t idleTicks() override { return ticks; }
  void countIdleTick() override { ++ticks; }
  void closeLink() override {
    ++closes;
    socket = false;
  }
  void reconnect() override {
    ++reconnects;
    ticks = 0;  // as a connect attempt does
    socket = reconnectSucceeds;
  }
  void sendHeartbeat() override { ++heartbeats; }

  bool init = true, address = true, socket = true, autoRe = false, reconnectSucceeds = true;
  int32_t ticks = 0;
  int closes = 0, reconnects = 0, heartbeats = 0;
};

void runPasses(SupervisorCounters& c, FakeLink& link, int n) {
  for (int i = 0; i < n; ++i) supervisorPass(c, link);
}

}  // namespace

TEST(Supervisor, FirstCheckAndHeartbeatComeOnTheSeventhPassThenEverySixth) {
  FakeLink link;
  SupervisorCounters c;
  runPasses(c, link, 6);
  EXPECT_EQ(0, link.heartbeats);
  EXPECT_EQ(0, link.ticks);
  runPasses(c, link, 1);
  EXPECT_EQ(1, link.heartbeats);
  EXPECT_EQ(1, link.ticks);
  runPasses(c, link, 5);
  EXPECT_EQ(1, link.heartbeats);
  runPasses(c, link, 1);
  EXPECT_EQ(2, link.heartbeats);
  EXPECT_EQ(2, link.ticks);
}

TEST(Supervisor, SilentLinkIsClosedAtTheSeventhCheckAfterTheLastPacket) {
  for (bool autoRe : {false, true}) {
    FakeLink link;
    link.autoRe = autoRe;
    SupervisorCounters c;
    runPasses(c, link, 1 + 6 * 6);  // six checks: ticks 1..6, no close yet
    EXPECT_EQ(0, link.closes);
    EXPECT_EQ(6, link.ticks);
    runPasses(c, link, 6);  // the seventh check finds 6
    EXPECT_EQ(1, link.closes);
    EXPECT_EQ(autoRe ? 1 : 0, link.reconnects);
    EXPECT_EQ(autoRe ? 1 : 7, link.ticks) << "counted after the reconnect reset it";
  }
}

TEST(Supervisor, PacketsThatKeepArrivingKeepTheLinkOpen) {
  FakeLink link;
  SupervisorCounters c;
  for (int i = 0; i < 600; ++i) {
    supervisorPass(c, link);
    if (i % 30 == 0) link.ticks = 0;  // a packet every 15 s
  }
  EXPECT_EQ(0, link.closes);
  EXPECT_EQ(99, link.heartbeats) << "passes 7, 13, ..., 595";
}

TEST(Supervisor, NothingHappensBeforeTheFirstConnectOrAfterUninit) {
  FakeLink link;
  link.address = false;
  link.socket = false;
  SupervisorCounters c;
  runPasses(c, link, 200);
  EXPECT_EQ(0, link.closes + link.reconnects + link.heartbeats);
  link.address = true;
  link.init = false;
  link.ticks = 100;
  runPasses(c, link, 12);
  EXPECT_EQ(0, link.closes + link.reconnects);
}

TEST(Supervisor, FailedReconnectIsRetriedSixChecksLater) {
  FakeLink link;
  link.autoRe = true;
  link.reconnectSucceeds = false;
  link.socket = false;
  link.ticks = 6;
  SupervisorCounters c;
  runPasses(c, link, 7);
  EXPECT_EQ(1, link.reconnects);
  runPasses(c, link, 5 * 6);  // checks find idleTicks 1..5
  EXPECT_EQ(1, link.reconnects);
  runPasses(c, link, 6);  // the sixth check finds 6
  EXPECT_EQ(2, link.reconnects);
}

TEST(Supervisor, HeartbeatGoesOutAtOnceWhenASocketReappears) {
  FakeLink link;
  link.socket = false;
  SupervisorCounters c;
  runPasses(c, link, 20);
  EXPECT_EQ(0, link.heartbeats);
  link.socket = true;
  runPasses(c, link, 1);
  EXPECT_EQ(1, link.heartbeats);
}
