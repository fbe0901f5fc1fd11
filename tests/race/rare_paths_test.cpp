// The lifecycle's rare interleavings, made to happen on purpose: the core
// of this program is built with its named test points, and a test runs its
// own step (a close, an uninit, a wait) on the thread that reaches a point,
// so that a race that would turn up once in a million runs happens every
// time. The table of calls watches the library's sockets and blocks
// meanwhile: each socket closed once and never used after, nothing left.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "api/lifecycle.h"
#include "e2e_support.h"
#include "host/host_state.h"
#include "platform/platform.h"
#include "platform/test_points.h"
#include "resource_ledger.h"

using namespace e2e;

namespace {

const plat::SystemCalls& real = plat::kRealSystemCalls;

// Each action runs once, on the first thread that reaches its point.
std::mutex g_actionsMutex;
std::map<plat::TestPoint, std::function<void()>> g_actions;
int g_actionsRunning = 0;  // under g_actionsMutex
std::condition_variable g_actionLeft;

void runActionAt(plat::TestPoint point) {
  std::function<void()> action;
  {
    std::lock_guard<std::mutex> lock(g_actionsMutex);
    auto it = g_actions.find(point);
    if (it == g_actions.end()) return;
    action = std::move(it->second);
    g_actions.erase(it);
    ++g_actionsRunning;
  }
  action();
  {
    std::lock_guard<std::mutex> lock(g_actionsMutex);
    --g_actionsRunning;
  }
  g_actionLeft.notify_all();
}

void once(plat::TestPoint point, std::function<void()> action) {
  std::lock_guard<std::mutex> lock(g_actionsMutex);
  g_actions[point] = std::move(action);
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
  uint64_t deadline = plat::monotonicMs() + static_cast<uint64_t>(timeoutMs);
  while (!done()) {
    if (plat::monotonicMs() >= deadline) return false;
    plat::sleepMs(1);
  }
  return true;
}

int64_t msSince(uint64_t start) { return static_cast<int64_t>(plat::monotonicMs() - start); }

// Connects that neither succeed nor fail, as to an address that never answers.
std::atomic<bool> g_unanswered{false};
std::atomic<int> g_unansweredWaits{0};  // slices waited on such a connect

plat::SystemCalls watched() {
  plat::SystemCalls t = real;
  fault::watchResources(&t);
  t.connectStart = [](plat::Socket s, uint32_t ipv4, uint16_t port) {
    fault::ledger().used(s);
    return g_unanswered.load() ? plat::ConnectState::Pending : real.connectStart(s, ipv4, port);
  };
  t.waitConnected = [](plat::Socket s, int ms) {
    fault::ledger().used(s);
    if (!g_unanswered.load()) return real.waitConnected(s, ms);
    g_unansweredWaits.fetch_add(1);
    plat::sleepMs(static_cast<uint32_t>(ms));
    return plat::ConnectState::Pending;
  };
  return t;
}

class RarePaths : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    fault::ledger().reset();
    g_unanswered.store(false);
    capture.clear();
    plat::sys() = watched();
    plat::setTestPointHook(runActionAt);
  }
  void TearDown() override {
    // The actions refer to the test's locals, gone by now (a failed ASSERT
    // ends the test with its points still set): none may run from here on,
    // and one still running is waited for before the close.
    {
      std::unique_lock<std::mutex> lock(g_actionsMutex);
      EXPECT_TRUE(g_actions.empty()) << "a point was never reached";
      g_actions.clear();
      EXPECT_TRUE(g_actionLeft.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                        [] { return g_actionsRunning == 0; }));
    }
    LinkTest::TearDown();
    processDetach();
    // The table and the hook change back only once the library's threads
    // have left.
    EXPECT_TRUE(waitUntil([] { return plat::threadsRunning() == 0; }, kWaitMs));
    plat::setTestPointHook(nullptr);
    plat::sys() = real;
  }

  // Every socket of the library closed once and never used after, every
  // block released: after processDetach, which releases the message buffer.
  void expectNothingLeft() {
    EXPECT_TRUE(waitUntil([] { return plat::threadsRunning() == 0; }, kWaitMs)) << "a thread still runs";
    processDetach();
    EXPECT_EQ(0, fault::ledger().liveBlocks()) << "blocks not released";
    EXPECT_TRUE(fault::ledger().noSocketOpen()) << "a socket left open";
    EXPECT_EQ(0, fault::ledger().doubleCloses());
    EXPECT_EQ(0, fault::ledger().usesOfClosed()) << "a socket used after its close";
  }

  int connect(int timeout = 3) { return vexa_pax4200_client_connect("127.0.0.1", platform.port(), timeout); }
};

// The link is closed (by a disconnect or an uninit on another thread) after
// its threads started and before its connected message went out: the
// connect reports failure, the host hears nothing of that link, and the
// next link is whole.
TEST_F(RarePaths, LinkClosedBeforeItsConnectedMessageSaysNothing) {
  for (bool byUninit : {false, true}) {
    SCOPED_TRACE(byUninit ? "uninit" : "disconnect");
    capture.clear();
    ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
    std::atomic<int> closed{-1};
    once(plat::TestPoint::ConnectBeforeReportUp, [&] {
      std::thread closer(
          [&] { closed.store(byUninit ? vexa_pax4200_client_uninit() : vexa_pax4200_client_disconnect()); });
      closer.join();
    });
    EXPECT_EQ(0, connect()) << "a link closed before it was up was reported up";
    EXPECT_EQ(1, closed.load());
    EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
    EXPECT_EQ(0u, capture.count()) << "a link never reported up reported something";

    if (byUninit) {
      ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
    }
    ASSERT_EQ(1, connect());
    EXPECT_TRUE(capture.waitForText(kConnectedJson, kWaitMs));
    EXPECT_EQ(1u, capture.count());
    ASSERT_EQ(1, vexa_pax4200_client_uninit());
    ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
  }
  expectNothingLeft();
}

// The receive thread closes its socket (the platform ended the link) while
// a disconnect on the host's thread wakes the same socket: the close never
// touches the socket once it is closed (its number may already be another
// socket's), and the link ends with one message.
TEST_F(RarePaths, TwoClosersRaceForTheSocket) {
  connectLink();
  std::atomic<bool> closeWokeTheLink{false}, closerStarted{false};
  std::atomic<int> disconnected{-1};
  std::thread closer;
  plat::Socket other = plat::kInvalidSocket;
  once(plat::TestPoint::CloseLinkTaken, [&] { closeWokeTheLink.store(true); });
  once(plat::TestPoint::ReceiveSocketClosed, [&] {
    other = plat::tcpSocket();  // may take the closed socket's number
    closer = std::thread([&] { disconnected.store(vexa_pax4200_client_disconnect()); });
    closerStarted.store(true);
    EXPECT_TRUE(waitUntil([&] { return closeWokeTheLink.load(); }, kWaitMs));
  });
  platform.dropClient();
  ASSERT_TRUE(waitUntil([&] { return closerStarted.load(); }, kWaitMs));
  closer.join();
  EXPECT_EQ(1, disconnected.load());
  EXPECT_TRUE(capture.waitForText(kDisconnectedJson, kWaitMs));
  ASSERT_EQ(1, vexa_pax4200_client_uninit());
  EXPECT_EQ(1u, capture.countOf(kDisconnectedJson));
  expectNothingLeft();
  if (other != plat::kInvalidSocket) plat::closeSocket(other);
}

// A connect to an address that never answers gives up at its time-out,
// delivers nothing, closes its socket, and the next connect works.
TEST_F(RarePaths, PendingConnectReachesItsTimeOut) {
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  g_unanswered.store(true);
  std::atomic<int64_t> took{-1};
  std::atomic<int> result{-1};
  std::thread attempt([&] {
    uint64_t start = plat::monotonicMs();
    result.store(connect(1));
    took.store(msSince(start));
  });
  bool ended = waitUntil([&] { return took.load() >= 0; }, 5000);
  EXPECT_TRUE(ended) << "the connect outlived its time-out";
  if (!ended) vexa_pax4200_client_uninit();  // which ends any attempt
  attempt.join();
  g_unanswered.store(false);
  EXPECT_EQ(0, result.load());
  EXPECT_GE(took.load(), 1000);
  EXPECT_LT(took.load(), 3000);
  EXPECT_EQ(0u, capture.count());
  EXPECT_TRUE(fault::ledger().noSocketOpen()) << "the attempt's socket left open";
  ASSERT_EQ(1, connect());
  EXPECT_TRUE(capture.waitForText(kConnectedJson, kWaitMs));
  ASSERT_EQ(1, vexa_pax4200_client_uninit());
  expectNothingLeft();
}

// An uninit from another thread arrives while a connect holds the lifecycle
// lock, before and after the link's buffers are allocated: the connect
// gives up, brings nothing up and delivers nothing, the uninit completes,
// and the link's socket and buffers are released.
TEST_F(RarePaths, UninitRacingAConnectBeforeAndAfterItsBuffers) {
  for (plat::TestPoint point :
       {plat::TestPoint::ConnectSocketReady, plat::TestPoint::ConnectBuffersAllocated}) {
    SCOPED_TRACE(point == plat::TestPoint::ConnectSocketReady ? "before the buffers" : "after the buffers");
    capture.clear();
    ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
    std::thread uninit;
    std::atomic<bool> uninitStarted{false};
    std::atomic<int> uninitResult{-1};
    once(point, [&] {
      uninit = std::thread([&] { uninitResult.store(vexa_pax4200_client_uninit()); });
      uninitStarted.store(true);
      // It has told the attempt to give up and waits for the lifecycle lock.
      EXPECT_TRUE(waitUntil([] { return g_connectAborts.load() > 0; }, kWaitMs));
    });
    EXPECT_EQ(0, connect()) << "the connect brought a link up under an uninit";
    ASSERT_TRUE(waitUntil([&] { return uninitStarted.load(); }, kWaitMs));
    uninit.join();
    EXPECT_EQ(1, uninitResult.load());
    EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
    EXPECT_EQ(0u, capture.count()) << "the abandoned connect delivered something";
  }
  expectNothingLeft();
}

// A close made on one of the link's own threads, outside any callback (a
// point of the receive thread, or of the output thread holding a record):
// it does not wait for the thread it runs on, reports the end once, and
// nothing of the link follows it.
TEST_F(RarePaths, CloseOnALinkThreadOutsideACallback) {
  for (plat::TestPoint point : {plat::TestPoint::ReceiveRecordQueued, plat::TestPoint::OutputRecordTaken}) {
    SCOPED_TRACE(point == plat::TestPoint::ReceiveRecordQueued ? "receive thread" : "output thread");
    capture.clear();
    connectLink();
    std::atomic<int64_t> took{-1};
    once(point, [&] {
      uint64_t start = plat::monotonicMs();
      EXPECT_EQ(1, vexa_pax4200_client_disconnect());
      took.store(msSince(start));
    });
    ASSERT_TRUE(platform.send(machineStatusPacket(5)));
    ASSERT_TRUE(waitUntil([&] { return took.load() >= 0; }, kWaitMs));
    EXPECT_LT(took.load(), 1500) << "the close waited for the thread it runs on";
    EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
    ASSERT_EQ(1, vexa_pax4200_client_uninit());
    std::vector<Message> m = capture.messages();
    ASSERT_FALSE(m.empty());
    EXPECT_EQ(kDisconnectedJson, m.back().text) << "a message of the link came after its end";
    EXPECT_EQ(1u, capture.countOf(kDisconnectedJson));
  }
  expectNothingLeft();
}

// The library is unloaded while still initialised and connected: the link
// is closed without a word to the host, every thread ends, every socket and
// block is given back, and a load after it starts afresh.
TEST_F(RarePaths, UnloadWhileStillInitialised) {
  connectLink();
  size_t delivered = capture.count();
  processDetach();
  EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
  EXPECT_EQ(delivered, capture.count()) << "the unload delivered a message";
  expectNothingLeft();
  capture.clear();
  connectLink();
}

// A host callback on the output thread that does not return keeps the
// delivery lock: a close from another thread gives up waiting for it within
// its bound, and once the callback returns, the closed link delivers
// nothing, not even its end.
TEST_F(RarePaths, CloseGivesUpWaitingForTheDeliveryLock) {
  connectLink();
  std::atomic<bool> inCallback{false}, release{false};
  ScopedHook hook(capture, [&](const Message& m) {
    if (m.text.find("\"machine\"") == std::string::npos) return;
    inCallback.store(true);
    waitUntil([&] { return release.load(); }, 20000);
  });
  ASSERT_TRUE(platform.send(machineStatusPacket(4)));
  ASSERT_TRUE(waitUntil([&] { return inCallback.load(); }, kWaitMs));
  uint64_t start = plat::monotonicMs();
  EXPECT_EQ(1, vexa_pax4200_client_disconnect());
  EXPECT_LT(msSince(start), 4000) << "the close waited for the callback";
  size_t delivered = capture.count();
  release.store(true);
  EXPECT_TRUE(waitUntil([] { return plat::threadsRunning() <= 1; }, kWaitMs)) << "the link's threads stay";
  EXPECT_EQ(delivered, capture.count()) << "the closed link delivered after its close returned";
  EXPECT_EQ(0u, capture.countOf(kDisconnectedJson));
  ASSERT_EQ(1, vexa_pax4200_client_uninit());
  expectNothingLeft();
}

// Records reach the dispatcher after uninit has begun but before it has
// closed the link: they are dropped whole, so that a dictionary entry among
// them is not stored and an event is not delivered.
TEST_F(RarePaths, RecordsReachingTheDispatcherAfterUninitAreDroppedWhole) {
  connectLink();
  std::thread uninit;
  std::atomic<bool> uninitStarted{false}, uninitHeld{false}, secondTaken{false};
  once(plat::TestPoint::OutputRecordTaken, [&] {
    // Uninit stops before its close until the output thread has taken the
    // second record, so the first is dispatched with the link still up.
    once(plat::TestPoint::UninitBeforeClose, [&] {
      uninitHeld.store(true);
      EXPECT_TRUE(waitUntil([&] { return secondTaken.load(); }, kWaitMs));
    });
    once(plat::TestPoint::OutputRecordTaken, [&] { secondTaken.store(true); });
    uninit = std::thread([] { vexa_pax4200_client_uninit(); });
    uninitStarted.store(true);
    EXPECT_TRUE(waitUntil([&] { return uninitHeld.load(); }, kWaitMs));
  });
  sim::Bytes records = sim::packet(sim::kCidInfo, 0, sim::cidRecord("130", 1, "fire", "smoke"));
  sim::append(records, machineStatusPacket(6));
  ASSERT_TRUE(platform.send(records));
  ASSERT_TRUE(waitUntil([&] { return uninitStarted.load(); }, kWaitMs));
  uninit.join();
  ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
  EXPECT_EQ(0u, capture.countContaining("\"machine\"")) << "an event that came after uninit was delivered";

  capture.clear();
  connectLink();
  EXPECT_EQ(1, vexa_pax4200_client_query_cidinfo());
  EXPECT_EQ(0u, capture.countContaining("\"cidinfo\"")) << "an entry that came after uninit was stored";
  ASSERT_EQ(1, vexa_pax4200_client_uninit());
  expectNothingLeft();
}

// The supervisor of an init that has ended is held on its way to close a
// silent link while a new init connects: once it goes on it closes nothing
// and connects nothing, and ends; the new init's link stays up.
TEST_F(RarePaths, StaleSupervisorLeavesTheNextInitsLinkAlone) {
  connectLink(1);
  std::atomic<bool> held{false}, release{false};
  once(plat::TestPoint::SupervisorClose, [&] {
    held.store(true);
    waitUntil([&] { return release.load(); }, 30000);
  });
  g_client.idleTicks.store(1000);  // as after a long silence
  ASSERT_TRUE(waitUntil([&] { return held.load(); }, 10000)) << "the supervisor never came to close";

  ASSERT_EQ(1, vexa_pax4200_client_uninit());  // gives up waiting for the held supervisor
  capture.clear();
  connectLink(1);
  release.store(true);
  EXPECT_TRUE(waitUntil([] { return g_supervisorsRunning.load() == 1; }, kWaitMs))
      << "the old supervisor did not end";
  EXPECT_EQ(0u, capture.countOf(kDisconnectedJson)) << "the old supervisor closed the new link";
  EXPECT_EQ(2, platform.connectionsAccepted()) << "the old supervisor connected again";
  EXPECT_TRUE(platform.clientConnected());
  EXPECT_EQ(1516, vexa_pax4200_client_operate_place(1, 2, 3));
  ASSERT_EQ(1, vexa_pax4200_client_uninit());
  expectNothingLeft();
}

// The host's callback holds the output thread while the platform keeps
// sending: the receive thread waits for room with its FIFO full, and the
// supervisor's silence check comes exactly then (the silence count as
// after a long silence). The link is busy, not silent: it stays up, and
// every record it had received is delivered once the host takes them.
TEST_F(RarePaths, HeldBackReceiveAtTheSilenceCheckKeepsTheLinkAndEveryRecord) {
  connectLink();
  constexpr int kRecords = 1100;  // more than the FIFO holds
  std::atomic<bool> release{false}, supervisorChecked{false};
  ScopedHook hook(capture, [&](const Message& m) {
    if (m.text == machineStatusJson(0)) waitUntil([&] { return release.load(); }, 20000);
  });
  once(plat::TestPoint::ReceiveHeldBack, [&] {
    g_client.idleTicks.store(1000);
    once(plat::TestPoint::SupervisorClose, [&] { supervisorChecked.store(true); });
    EXPECT_TRUE(waitUntil([&] { return supervisorChecked.load(); }, kWaitMs)) << "no silence check came";
  });
  std::thread sender([&] {
    for (int i = 0; i < kRecords; ++i) platform.send(machineStatusPacket(i));
  });
  EXPECT_TRUE(waitUntil([&] { return supervisorChecked.load(); }, 2 * kWaitMs));
  sleepMs(300);  // the check goes on to its close, if it were to make one
  release.store(true);
  sender.join();
  EXPECT_TRUE(capture.waitForCount(1 + kRecords, 3 * kWaitMs));
  EXPECT_EQ(0u, capture.countOf(kDisconnectedJson)) << "a busy link was closed as silent";
  std::vector<Message> m = capture.messages();
  ASSERT_EQ(1u + kRecords, m.size());
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(machineStatusJson(i), m[1 + i].text) << "record " << i;
  ASSERT_EQ(1, vexa_pax4200_client_uninit());
  expectNothingLeft();
}

// The supervisor is reconnecting to an address that does not answer (it
// would wait its 6 s) when the host calls init and then connects to a
// platform that does: neither waits for the supervisor's attempt, which
// gives way; the host's link comes up once, and stays.
TEST_F(RarePaths, SupervisorReconnectGivesWayToTheHostsCalls) {
  connectLink(1);
  std::atomic<bool> reconnecting{false};
  once(plat::TestPoint::SupervisorReconnect, [&] { reconnecting.store(true); });
  g_unanswered.store(true);
  platform.dropClient();
  ASSERT_TRUE(capture.waitForText(kDisconnectedJson, kWaitMs));
  g_client.idleTicks.store(1000);  // reconnect at the next check
  ASSERT_TRUE(waitUntil([&] { return reconnecting.load() && g_unansweredWaits.load() > 2; }, kWaitMs));

  uint64_t start = plat::monotonicMs();
  EXPECT_EQ(0, vexa_pax4200_client_init(&Capture::callback, 1)) << "already initialised";
  EXPECT_LT(msSince(start), 3000) << "init waited for the supervisor's attempt";
  g_unanswered.store(false);
  ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
  start = plat::monotonicMs();
  EXPECT_EQ(1, connect(1));
  EXPECT_LT(msSince(start), 3000) << "the connect waited for the supervisor's attempt";
  EXPECT_TRUE(capture.waitForText(kConnectedJson, kWaitMs, 2));
  sleepMs(200);
  EXPECT_EQ(2u, capture.countOf(kConnectedJson));
  EXPECT_EQ(1u, capture.countOf(kDisconnectedJson));
  EXPECT_EQ(1516, vexa_pax4200_client_operate_place(1, 2, 3));
  ASSERT_EQ(1, vexa_pax4200_client_uninit());
  expectNothingLeft();
}

// A close has taken the link down and let go of the lifecycle lock, and
// the link's end is still to be reported when another thread connects:
// the new link's connected message comes after the old link's end, never
// before it, and each is told once.
TEST_F(RarePaths, ConnectWhileACloseIsReportingTheEnd) {
  connectLink();
  std::atomic<int> connected{-1};
  once(plat::TestPoint::CloseLinkDetached, [&] {
    std::thread other([&] { connected.store(connect()); });
    other.join();
  });
  EXPECT_EQ(1, vexa_pax4200_client_disconnect());
  EXPECT_EQ(1, connected.load());
  ASSERT_TRUE(capture.waitForCount(3, kWaitMs));
  sleepMs(200);
  std::vector<Message> m = capture.messages();
  ASSERT_EQ(3u, m.size());
  EXPECT_EQ(kConnectedJson, m[0].text);
  EXPECT_EQ(kDisconnectedJson, m[1].text) << "the old link's end came after the new link was up";
  EXPECT_EQ(kConnectedJson, m[2].text);
  EXPECT_EQ(1516, vexa_pax4200_client_operate_place(1, 2, 3));
  ASSERT_EQ(1, vexa_pax4200_client_uninit());
  expectNothingLeft();
}

// The log says only what happened: a connect whose link was closed before
// it was reported up writes no "connectServer ok" and no "link ended", and
// says why it failed.
TEST_F(RarePaths, LinkClosedBeforeItWasUpIsLoggedAsAFailedConnect) {
  enterFreshDirectory();
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  once(plat::TestPoint::ConnectBeforeReportUp, [&] {
    std::thread closer([] { vexa_pax4200_client_disconnect(); });
    closer.join();
  });
  EXPECT_EQ(0, connect());
  ASSERT_EQ(1, vexa_pax4200_client_uninit());
  std::string log = readFile(todaysLogName());
  EXPECT_EQ(std::string::npos, log.find("connectServer ok")) << log;
  EXPECT_EQ(std::string::npos, log.find("link ended")) << log;
  EXPECT_NE(std::string::npos, log.find("connectServer failed: closed before it was up")) << log;
  expectNothingLeft();
}

}  // namespace
