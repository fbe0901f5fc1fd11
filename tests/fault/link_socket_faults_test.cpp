// How a live link answers the socket outcomes that a loopback peer cannot
// be made to produce on demand: a readable socket whose receive would block,
// again and again; a send that moves a few bytes at a time; a send that
// reports the stream closed or that never finds room, before or after part
// of a packet went. The outcomes are scripted through the table of
// replaceable calls; everything else is the real system and the simulator.
//
// Heartbeats (a bare 17-byte header) pass the send script untouched, so
// that the supervisor's timing cannot take a scripted outcome meant for a
// request.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "counted_threads.h"
#include "e2e_support.h"
#include "platform/platform.h"

using namespace e2e;

namespace {

const plat::SystemCalls& real = plat::kRealSystemCalls;

enum class SendEnd { None, Closed, Stall };

struct Script {
  std::atomic<int> recvWouldBlocks{0};  // so many coming receives report WouldBlock
  std::atomic<int> waitErrors{0};       // so many coming readiness waits fail
  std::atomic<int> sendPiece{0};        // above 0: a send moves at most so many bytes
  std::atomic<long> sendBudget{0};      // bytes that may still go before sendEnd applies
  std::atomic<SendEnd> sendEnd{SendEnd::None};
  std::atomic<int> sendPauseMs{0};  // each send waits so long first, as over a slow path

  void reset() {
    sendPauseMs.store(0);
    recvWouldBlocks.store(0);
    waitErrors.store(0);
    sendPiece.store(0);
    sendBudget.store(0);
    sendEnd.store(SendEnd::None);
  }
};

Script g_script;

// Takes one from a count of coming outcomes; false when none is left.
bool takeOne(std::atomic<int>& count) {
  int left = count.load();
  while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
  }
  return left > 0;
}

plat::SystemCalls scripted() {
  plat::SystemCalls t = real;
  t.startThread = fault::startCountedThread;
  t.recvSome = [](plat::Socket s, void* buf, int32_t len) {
    if (takeOne(g_script.recvWouldBlocks)) return plat::IoResult{0, plat::IoOutcome::WouldBlock};
    return real.recvSome(s, buf, len);
  };
  // Only while the socket has bytes, so that a run is used up by the
  // packet it stands in front of, as with the receives.
  t.waitReadable = [](plat::Socket s, int ms) {
    plat::WaitResult w = real.waitReadable(s, ms);
    if (w == plat::WaitResult::Ready && takeOne(g_script.waitErrors)) return plat::WaitResult::Error;
    return w;
  };
  t.sendSome = [](plat::Socket s, const void* buf, int32_t len, int ms) {
    int piece = g_script.sendPiece.load();
    if (piece > 0) len = std::min(len, piece);
    if (int pause = g_script.sendPauseMs.load()) plat::sleepMs(static_cast<uint32_t>(pause));
    SendEnd end = g_script.sendEnd.load();
    if (end == SendEnd::None || len <= 17) return real.sendSome(s, buf, len, ms);
    long budget = g_script.sendBudget.load();
    if (budget <= 0) {
      if (end == SendEnd::Closed) return plat::IoResult{0, plat::IoOutcome::Closed};
      plat::sleepMs(static_cast<uint32_t>(ms));  // as a full send buffer would
      return plat::IoResult{0, plat::IoOutcome::WouldBlock};
    }
    plat::IoResult r = real.sendSome(s, buf, static_cast<int32_t>(std::min<long>(len, budget)), ms);
    if (r.outcome == plat::IoOutcome::Ok) g_script.sendBudget.fetch_sub(r.n);
    return r;
  };
  return t;
}

class LinkSocketFaults : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    g_script.reset();
    plat::sys() = scripted();
  }
  void TearDown() override {
    LinkTest::TearDown();
    // The table changes back only once the link's threads have left.
    ASSERT_TRUE(fault::waitForNoThreads(kWaitMs));
    plat::sys() = real;
  }

  // A machine status report: the event whose message shows that the link
  // carried what came after a fault.
  bool deliverStatus(int32_t status) {
    return platform.send(machineStatusPacket(status)) &&
           capture.waitForText(machineStatusJson(status), kWaitMs);
  }
};

// The receive loop tolerates 29 receives in a row that would block (each
// followed by 100 ms of sleep), ends the link at the thirtieth, and starts
// counting afresh after every receive that brings bytes. A readiness wait
// that fails is no "nothing yet": it counts the same way, so that a socket
// the system can no longer wait on ends the link rather than being polled
// until the silence limit.
TEST_F(LinkSocketFaults, ReceivesThatWouldBlockEndTheLinkAtTheThirtiethInARow) {
  struct Case {
    const char* name;
    std::atomic<int> Script::*outcome;
    std::vector<int> runs;  // runs of the outcome, each ended by one packet received
    bool linkEnds;
  };
  const Case cases[] = {
      {"29 in a row", &Script::recvWouldBlocks, {29}, false},
      {"30 in a row", &Script::recvWouldBlocks, {30}, true},
      {"29, bytes, 29", &Script::recvWouldBlocks, {29, 29}, false},
      {"29 failed waits", &Script::waitErrors, {29}, false},
      {"30 failed waits", &Script::waitErrors, {30}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    connectLink();
    int32_t status = 10;
    for (int run : c.runs) {
      (g_script.*c.outcome).store(run);
      ASSERT_TRUE(platform.send(machineStatusPacket(++status)));
      if (c.linkEnds) break;
      ASSERT_TRUE(capture.waitForText(machineStatusJson(status), kWaitMs)) << "the packet after the run";
      EXPECT_EQ(0, (g_script.*c.outcome).load()) << "the run was not used up";
    }
    if (c.linkEnds) {
      EXPECT_TRUE(capture.waitForText(kDisconnectedJson, kWaitMs));
      EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
      EXPECT_EQ(0u, capture.countContaining("\"machine\"")) << "the packet never received was delivered";
    }
    EXPECT_EQ(c.linkEnds ? 1u : 0u, capture.countOf(kDisconnectedJson));
    ASSERT_EQ(1, vexa_pax4200_client_uninit());
    ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
  }
}

// A slow link kept busy by one host thread's stream of packets for longer
// than the stall limit: another thread's request waits for the send lock
// all that time, since the lock is not fair, but the link carries bytes
// throughout, so the request is sent, not given up as stalled.
TEST_F(LinkSocketFaults, ASenderKeptWaitingByABusyLinkIsNotStalled) {
  connectLink();
  g_script.sendPiece.store(200);   // eight sends a record
  g_script.sendPauseMs.store(10);  // 80 ms a record
  std::atomic<int> streamed{0};
  std::thread stream([&] {
    uint64_t end = plat::monotonicMs() + 7000;  // past the 5 s limit
    while (plat::monotonicMs() < end && vexa_pax4200_client_operate_place(1, 2, 3) == 1516) ++streamed;
  });
  plat::sleepMs(100);
  int waited = vexa_pax4200_client_operate_remove(4, 5, 6);
  stream.join();
  EXPECT_EQ(1516, waited) << "the request gave up while the link carried the others' packets";
  EXPECT_GT(streamed.load(), 10);
  ASSERT_TRUE(platform.waitForType(0x0306, 1, kWaitMs));
}

// Sends that move seven bytes at a time, from two host threads and the
// supervisor at once: every packet still arrives whole, in one piece of the
// stream, with its own header.
TEST_F(LinkSocketFaults, PacketsThatGoOutAFewBytesAtATimeArriveWhole) {
  connectLink();
  g_script.sendPiece.store(7);
  constexpr int kPerThread = 12;
  std::atomic<int> sent{0};
  auto requests = [&](int first) {
    for (int i = 0; i < kPerThread; ++i)
      if (vexa_pax4200_client_operate_place(first + i, 2, 3) == 1516) ++sent;
  };
  std::thread a(requests, 100), b(requests, 200);
  a.join();
  b.join();
  EXPECT_EQ(2 * kPerThread, sent.load());
  ASSERT_TRUE(platform.waitForType(0x0305, 2 * kPerThread, kWaitMs));
  std::vector<bool> seen(2 * kPerThread, false);
  for (const sim::Packet& p : platform.received()) {
    ASSERT_TRUE(p.magicOk) << "a packet's bytes came between another's";
    if (p.type != 0x0305) continue;
    ASSERT_EQ(1516, p.length);
    int32_t machine = 0;
    std::memcpy(&machine, p.body.data() + 8, sizeof machine);
    int index = machine >= 200 ? kPerThread + machine - 200 : machine - 100;
    ASSERT_TRUE(index >= 0 && index < 2 * kPerThread) << machine;
    EXPECT_FALSE(seen[static_cast<size_t>(index)]) << "machine " << machine << " twice";
    seen[static_cast<size_t>(index)] = true;
  }
  EXPECT_EQ(seen.end(), std::find(seen.begin(), seen.end(), false));
  EXPECT_TRUE(deliverStatus(7)) << "the link still carries events";
  EXPECT_EQ(0u, capture.countOf(kDisconnectedJson));
}

// A send that reports the stream closed, or that finds no room for 5 s,
// fails the request. When nothing of the packet went, the stream is still
// in step; once part of it went, the link is ended, so that the platform
// never reads the rest of the stream out of step.
TEST_F(LinkSocketFaults, SendThatEndsBeforeOrInsideAPacket) {
  struct Case {
    const char* name;
    SendEnd end;
    long bytesBefore;
    int result;
    bool linkEnds;
  };
  const Case cases[] = {
      {"closed before the packet", SendEnd::Closed, 0, 0, false},
      {"closed inside the packet", SendEnd::Closed, 100, 0, true},
      {"stalled inside the packet", SendEnd::Stall, 100, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    platform.clearReceived();
    connectLink();
    g_script.sendBudget.store(c.bytesBefore);
    g_script.sendEnd.store(c.end);
    EXPECT_EQ(c.result, vexa_pax4200_client_operate_place(7, 8, 9));
    g_script.sendEnd.store(SendEnd::None);
    if (c.linkEnds) {
      EXPECT_TRUE(capture.waitForText(kDisconnectedJson, kWaitMs));
      EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
      EXPECT_EQ(0u, platform.countOfType(0x0305)) << "a cut packet was read as whole";
      EXPECT_EQ(static_cast<size_t>(c.bytesBefore),
                platform.receivedBytes().size() - 17 * platform.countOfType(0x0300))
          << "bytes of the packet went after the failure";
    } else {
      EXPECT_EQ(0u, platform.receivedBytes().size() - 17 * platform.countOfType(0x0300));
      EXPECT_EQ(1516, vexa_pax4200_client_operate_place(7, 8, 9)) << "the next request";
      EXPECT_TRUE(platform.waitForType(0x0305, 1, kWaitMs));
      EXPECT_TRUE(deliverStatus(3));
      EXPECT_EQ(0u, capture.countOf(kDisconnectedJson));
    }
    ASSERT_EQ(1, vexa_pax4200_client_uninit());
    ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
  }
}

// A send that never finds room gives up 5 s after its last progress, not
// sooner and not much later, and puts nothing on the wire.
TEST_F(LinkSocketFaults, SendThatNeverFindsRoomGivesUpAfterFiveSeconds) {
  connectLink();
  g_script.sendEnd.store(SendEnd::Stall);
  uint64_t start = plat::monotonicMs();
  EXPECT_EQ(-1, vexa_pax4200_client_operate_place(7, 8, 9));
  uint64_t took = plat::monotonicMs() - start;
  g_script.sendEnd.store(SendEnd::None);
  EXPECT_GE(took, 5000u);
  EXPECT_LT(took, 6500u);
  EXPECT_EQ(0u, platform.countOfType(0x0305));
}

}  // namespace
