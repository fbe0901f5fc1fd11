// Closing the link from every side and at awkward moments: from inside the
// host's callback on each thread that delivers, while a callback blocks,
// while a reconnect hangs, and against a platform that closes at the same
// time. Each close returns within its bound and reports the end once.
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "platform/platform.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

const std::string kMachinePrefix = "{\"message\":\"machine\"";

// What a hook calls, and what it gave back.
struct CloseCall {
  const char* name;
  int (*call)();
};
const CloseCall kCloseCalls[] = {{"disconnect", vexa_pax4200_client_disconnect},
                                 {"uninit", vexa_pax4200_client_uninit}};

struct Outcome {
  std::atomic<int> result{-2};
  std::atomic<double> took{-1};
  void record(int (*call)()) {
    Clock::time_point t = Clock::now();
    result.store(call());
    took.store(secondsSince(t));
  }
  bool wait() {
    for (int i = 0; i < kWaitMs / 10 && result.load() == -2; ++i) sleepMs(10);
    return result.load() != -2;
  }
};

// A listener on 127.0.0.1 whose accept queue is full and which accepts
// nothing, so that a connection to its port hangs.
class HangingListener {
 public:
  explicit HangingListener(uint16_t port) {
    plat::netStartup();
    listener_ = plat::tcpListen("127.0.0.1", port, 0, &port_);
    for (int i = 0; i < 4 && listener_ != plat::kInvalidSocket; ++i) {
      plat::Socket s = plat::tcpSocket();
      plat::setNonBlocking(s, true);
      plat::connectStart(s, 0x7F000001, port_);
      fillers_.push_back(s);
    }
  }
  ~HangingListener() {
    for (plat::Socket s : fillers_) plat::closeSocket(s);
    if (listener_ != plat::kInvalidSocket) plat::closeSocket(listener_);
    plat::netCleanup();
  }
  HangingListener(const HangingListener&) = delete;
  HangingListener& operator=(const HangingListener&) = delete;

  bool listening() const { return listener_ != plat::kInvalidSocket; }
  uint16_t port() const { return port_; }

 private:
  plat::Socket listener_ = plat::kInvalidSocket;
  uint16_t port_ = 0;
  std::vector<plat::Socket> fillers_;
};

}  // namespace

TEST_F(LinkTest, CloseFromTheCallbackOfTheOutputThread) {
  for (const CloseCall& c : kCloseCalls) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    ScopedHook hook(capture, [&](const Message& m) {
      if (m.text.compare(0, kMachinePrefix.size(), kMachinePrefix) == 0 && outcome.result.load() == -2)
        outcome.record(c.call);
    });
    connectLink();
    sim::Bytes stream;
    for (int i = 0; i < 50; ++i) sim::append(stream, machineStatusPacket(i));
    ASSERT_TRUE(platform.send(stream));
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(1, outcome.result.load());
    EXPECT_LT(outcome.took.load(), 1.0) << "the close does not wait for its own thread";
    ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
    sleepMs(200);
    EXPECT_EQ(1u, capture.countContaining(kMachinePrefix)) << "nothing of the link after its close";
    EXPECT_EQ(c.call == vexa_pax4200_client_disconnect ? 1u : 0u, capture.countOf(kDisconnectedJson));
    vexa_pax4200_client_uninit();
    capture.clear();
  }
}

TEST_F(LinkTest, CloseFromTheEndOfLinkCallbackOfTheReceiveThread) {
  for (const CloseCall& c : kCloseCalls) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    ScopedHook hook(capture, [&](const Message& m) {
      if (m.text == kDisconnectedJson) outcome.record(c.call);
    });
    connectLink(1);
    platform.dropClient();
    ASSERT_TRUE(outcome.wait());
    EXPECT_EQ(1, outcome.result.load());
    EXPECT_LT(outcome.took.load(), 1.0);
    EXPECT_EQ(1u, capture.countOf(kDisconnectedJson));
    vexa_pax4200_client_uninit();
    capture.clear();
  }
}

TEST_F(LinkTest, CloseFromTheConnectedCallbackOnTheConnectingThread) {
  for (const CloseCall& c : kCloseCalls) {
    SCOPED_TRACE(c.name);
    Outcome outcome;
    ScopedHook hook(capture, [&](const Message& m) {
      if (m.text == kConnectedJson) outcome.record(c.call);
    });
    ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
    EXPECT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3)) << "the link was reported up";
    EXPECT_EQ(1, outcome.result.load());
    ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
    EXPECT_EQ(c.call == vexa_pax4200_client_disconnect ? -1 : 0, vexa_pax4200_client_operate_place(1, 2, 3));
    sleepMs(200);
    std::vector<Message> m = capture.messages();
    ASSERT_EQ(c.call == vexa_pax4200_client_disconnect ? 2u : 1u, m.size());
    if (m.size() == 2) {
      EXPECT_EQ(kDisconnectedJson, m[1].text);
    }
    vexa_pax4200_client_uninit();
    capture.clear();
  }
}

// A host whose callback is busy for 4 s when it asks for the close: the
// close returns within its bound, the messages still queued for the old
// link are not delivered, and the end of the link, which the close could
// not report while the callback ran, is not reported after it either.
TEST_F(LinkTest, DisconnectWhileTheCallbackBlocks) {
  std::atomic<bool> inside{false};
  std::atomic<bool> returned{false};
  ScopedHook hook(capture, [&](const Message& m) {
    if (m.text.compare(0, kMachinePrefix.size(), kMachinePrefix) == 0 && !inside.exchange(true)) {
      sleepMs(4000);
      returned.store(true);
    }
  });
  connectLink();
  sim::Bytes stream;
  for (int i = 0; i < 20; ++i) sim::append(stream, machineStatusPacket(i));
  ASSERT_TRUE(platform.send(stream));
  for (int i = 0; i < kWaitMs / 10 && !inside.load(); ++i) sleepMs(10);
  ASSERT_TRUE(inside.load());
  Clock::time_point t = Clock::now();
  EXPECT_EQ(1, vexa_pax4200_client_disconnect());
  EXPECT_LT(secondsSince(t), 3.5);
  EXPECT_FALSE(returned.load()) << "the close waited for the callback";
  ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
  for (int i = 0; i < 1000 && !returned.load(); ++i) sleepMs(10);
  sleepMs(500);
  EXPECT_EQ(0u, capture.countOf(kDisconnectedJson)) << "nothing of the link after its close returned";
  EXPECT_EQ(1u, capture.countContaining(kMachinePrefix))
      << "the queued records of the closed link are dropped";

  // The library is fully usable afterwards.
  ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
  ASSERT_TRUE(platform.waitForClient(kWaitMs));
  ASSERT_TRUE(platform.send(machineStatusPacket(99)));
  ASSERT_TRUE(capture.waitForText(machineStatusJson(99), kWaitMs));
}

// The host's callback blocks on the output thread for 9 s, longer than any
// close waits; the host closes (disconnect, or uninit and init) and connects
// again. The old link's end never reaches the new link's host: its first
// message is its own connected message, and the old link says nothing more.
TEST_F(LinkTest, AClosedLinkSaysNothingMoreWhileItsCallbackStillRuns) {
  for (const CloseCall& c : kCloseCalls) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
    ScopedHook hook(capture, [&](const Message& m) {
      if (m.text.compare(0, kMachinePrefix.size(), kMachinePrefix) == 0 && !inside.exchange(true)) {
        sleepMs(9000);
        returned.store(true);
      }
    });
    connectLink();
    ASSERT_TRUE(platform.send(machineStatusPacket(1)));
    for (int i = 0; i < kWaitMs / 10 && !inside.load(); ++i) sleepMs(10);
    ASSERT_TRUE(inside.load());
    EXPECT_EQ(1, c.call());
    EXPECT_FALSE(returned.load()) << "the close waited for the callback";
    size_t atClose = capture.count();
    if (c.call == vexa_pax4200_client_uninit) {
      ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
    }
    ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
    for (int i = 0; i < 1000 && !returned.load(); ++i) sleepMs(10);
    ASSERT_TRUE(returned.load());
    sleepMs(500);
    std::vector<Message> m = capture.messages();
    ASSERT_LT(atClose, m.size());
    EXPECT_EQ(kConnectedJson, m[atClose].text) << "the new link's first message";
    EXPECT_EQ(0u, capture.countOf(kDisconnectedJson)) << "the old link's end after its close returned";
    ASSERT_EQ(1, vexa_pax4200_client_uninit());
    ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
    capture.clear();
  }
}

// The platform drops the link at the moment the host disconnects; whoever
// notices first, the host hears of the end exactly once per link.
TEST_F(LinkTest, OneEndOfLinkMessageWhenBothSidesClose) {
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  for (int round = 0; round < 30; ++round) {
    ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
    ASSERT_TRUE(platform.waitForClient(kWaitMs));
    std::thread dropper([&] {
      sleepMs(round % 3);
      platform.dropClient(round % 2 == 0);
    });
    sleepMs(round % 4);
    EXPECT_EQ(1, vexa_pax4200_client_disconnect());
    dropper.join();
    ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
  }
  sleepMs(300);
  EXPECT_EQ(30u, capture.countOf(kConnectedJson));
  EXPECT_EQ(30u, capture.countOf(kDisconnectedJson));
  std::vector<Message> m = capture.messages();
  for (size_t i = 0; i < m.size(); ++i)
    EXPECT_EQ(i % 2 == 0 ? kConnectedJson : kDisconnectedJson, m[i].text) << "message " << i;
}

TEST_F(LinkTest, NothingReachesTheHostAfterUninitReturns) {
  connectLink();
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    for (int i = 0; i < 2000 && !stop.load(); ++i) platform.send(machineStatusPacket(i));
  });
  ASSERT_TRUE(capture.waitForCount(20, kWaitMs));
  ASSERT_EQ(1, vexa_pax4200_client_uninit());
  size_t atReturn = capture.count();
  sleepMs(500);
  stop.store(true);
  flood.join();
  EXPECT_EQ(atReturn, capture.count());
  EXPECT_EQ(0u, capture.countOf(kDisconnectedJson)) << "uninit closes silently";
}

// The supervisor is reconnecting to an address where the connection hangs
// (a listener that accepts nothing and whose queue is full) when the host
// calls uninit: uninit returns within its bound and no link comes up after.
TEST_F(LinkTest, UninitWhileAReconnectHangs) {
  connectLink(1);
  uint16_t port = platform.port();
  platform.stop();
  ASSERT_TRUE(capture.waitForText(kDisconnectedJson, kWaitMs));
  Clock::time_point lost = Clock::now();

  size_t messages;
  {
    HangingListener hanging(port);
    ASSERT_TRUE(hanging.listening());
    // The supervisor's attempt starts 18 to 21 s after the loss and waits up
    // to 6 s: at 22 s it is under way.
    while (secondsSince(lost) < 22.0) sleepMs(50);
    Clock::time_point t = Clock::now();
    EXPECT_EQ(1, vexa_pax4200_client_uninit());
    EXPECT_LT(secondsSince(t), 3.0);
    messages = capture.count();
  }

  // A platform back on the port sees nobody come.
  sim::Platform again;
  ASSERT_TRUE(again.listen("127.0.0.1", port));
  sleepMs(7000);
  EXPECT_EQ(0, again.connectionsAccepted());
  EXPECT_EQ(messages, capture.count());
}

// A connect waiting on an address that does not answer holds the lifecycle
// lock; a disconnect from another thread ends the attempt instead of
// waiting out its 10 s, and the connect returns 0 at once.
TEST_F(LinkTest, DisconnectEndsAConnectInProgress) {
  HangingListener hanging(0);
  ASSERT_TRUE(hanging.listening());
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  static uint16_t s_port;
  s_port = hanging.port();
  Outcome connect;
  std::thread connecting(
      [&] { connect.record([] { return vexa_pax4200_client_connect("127.0.0.1", s_port, 10); }); });
  sleepMs(300);
  Clock::time_point t = Clock::now();
  EXPECT_EQ(1, vexa_pax4200_client_disconnect());
  EXPECT_LT(secondsSince(t), 1.0) << "the disconnect does not wait out the connect";
  ASSERT_TRUE(connect.wait());
  connecting.join();
  EXPECT_EQ(0, connect.result.load());
  EXPECT_LT(connect.took.load(), 1.5);
  EXPECT_EQ(0u, capture.count());

  // Nothing of the abort remains: the next connect comes up.
  ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
  EXPECT_TRUE(capture.waitForText(kConnectedJson, kWaitMs));
}

// The end-of-link message of a close runs the host's callback, which hands
// work to another of the host's threads and waits for it there (as a UI
// thread would take it). That thread's own call into the library (init, a
// connect) must not wait for the close meanwhile: no host code runs while
// the library holds what an export needs. Closed from a callback on the
// output thread, and from a host thread while the receive thread reports.
TEST_F(LinkTest, EndOfLinkCallbackWaitingForAnotherThreadsCallDoesNotHoldIt) {
  for (bool fromCallback : {true, false}) {
    SCOPED_TRACE(fromCallback ? "disconnect from the output thread's callback"
                              : "disconnect from a host thread");
    capture.clear();
    std::atomic<bool> handedOff{false}, otherReturned{false}, sawOtherReturn{false}, closeStarted{false};
    ScopedHook hook(capture, [&](const Message& m) {
      if (fromCallback && m.text.compare(0, kMachinePrefix.size(), kMachinePrefix) == 0 &&
          !closeStarted.exchange(true))
        vexa_pax4200_client_disconnect();
      if (m.text != kDisconnectedJson) return;
      handedOff.store(true);
      // Bounded well past any wait of a close, so that a close holding
      // the other thread would show here.
      for (int i = 0; i < 800 && !otherReturned.load(); ++i) sleepMs(10);
      sawOtherReturn.store(otherReturned.load());
    });
    connectLink();
    std::thread closer;
    if (fromCallback) {
      ASSERT_TRUE(platform.send(machineStatusPacket(1)));
    } else {
      closer = std::thread([] { vexa_pax4200_client_disconnect(); });
    }
    for (int i = 0; i < kWaitMs / 10 && !handedOff.load(); ++i) sleepMs(10);
    ASSERT_TRUE(handedOff.load());
    EXPECT_EQ(0, vexa_pax4200_client_init(&Capture::callback, 0)) << "already initialised";
    otherReturned.store(true);
    if (closer.joinable()) closer.join();
    EXPECT_TRUE(capture.waitForHooksToLeave(kWaitMs));
    EXPECT_TRUE(sawOtherReturn.load()) << "the other thread's call waited for the end-of-link callback";
    EXPECT_EQ(1u, capture.countOf(kDisconnectedJson));
    ASSERT_EQ(1, vexa_pax4200_client_uninit());
    ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
  }
}
