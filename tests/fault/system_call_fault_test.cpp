// Every allocation, thread start and socket call that the library makes on
// the way through init, connect, the receive pump, a request and the close
// is made to fail once, in turn, through the table of replaceable calls.
// Each time the library must answer as its interface promises (init or
// connect refused, or the link reported down), lose no record while the
// link stays up, close each socket exactly once, use no closed socket, and
// leave no block and no thread behind.
//
// The simulator calls the operating system directly, so the faults hit the
// library alone.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "api/lifecycle.h"
#include "counted_threads.h"
#include "e2e_support.h"
#include "platform/platform.h"
#include "resource_ledger.h"

using namespace e2e;

namespace {

enum Kind {
  kAllocate,
  kStartThread,
  kTcpSocket,
  kSetNonBlocking,
  kSetReceiveBuffer,
  kConnectStart,
  kWaitConnected,
  kWaitReadable,
  kRecvSome,
  kSendSome,
  kKinds
};

const char* const kKindNames[kKinds] = {"Allocate",         "StartThread",  "TcpSocket",     "SetNonBlocking",
                                        "SetReceiveBuffer", "ConnectStart", "WaitConnected", "WaitReadable",
                                        "RecvSome",         "SendSome"};

// Polled calls (a readiness wait every 50 ms) are tried this many times.
constexpr int kMostFaultsPerKind = 40;

// What the replaced calls count and track. Written by the library's threads.
struct Ledger {
  std::atomic<int> calls[kKinds];
  std::atomic<int> failKind{-1};
  std::atomic<int> failAt{0};
  std::atomic<bool> failed{false};

  void reset(int kind, int at) {
    for (auto& c : calls) c.store(0);
    failKind.store(kind);
    failAt.store(at);
    failed.store(false);
    fault::ledger().reset();
  }

  bool failHere(Kind k) {
    int n = ++calls[k];
    if (failKind.load() != k || n != failAt.load()) return false;
    failed.store(true);
    return true;
  }
};

Ledger g_ledger;
const plat::SystemCalls& real = plat::kRealSystemCalls;

plat::SystemCalls faulty() {
  plat::SystemCalls t = real;
  fault::watchResources(&t);
  const plat::SystemCalls watched = t;
  static void* (*const allocateWatched)(std::size_t) = watched.allocate;
  static plat::Socket (*const tcpSocketWatched)() = watched.tcpSocket;
  t.allocate = [](std::size_t bytes) -> void* {
    return g_ledger.failHere(kAllocate) ? nullptr : allocateWatched(bytes);
  };
  t.startThread = [](plat::ThreadFn fn, void* arg, const char* name, int32_t* number) {
    if (g_ledger.failHere(kStartThread)) return false;
    return fault::startCountedThread(fn, arg, name, number);
  };
  t.tcpSocket = []() { return g_ledger.failHere(kTcpSocket) ? plat::kInvalidSocket : tcpSocketWatched(); };
  t.setNonBlocking = [](plat::Socket s, bool on) {
    fault::ledger().used(s);
    return g_ledger.failHere(kSetNonBlocking) ? false : real.setNonBlocking(s, on);
  };
  t.setReceiveBuffer = [](plat::Socket s, int32_t bytes) {
    fault::ledger().used(s);
    return g_ledger.failHere(kSetReceiveBuffer) ? false : real.setReceiveBuffer(s, bytes);
  };
  t.connectStart = [](plat::Socket s, uint32_t ipv4, uint16_t port) {
    fault::ledger().used(s);
    return g_ledger.failHere(kConnectStart) ? plat::ConnectState::Failed : real.connectStart(s, ipv4, port);
  };
  t.waitConnected = [](plat::Socket s, int ms) {
    fault::ledger().used(s);
    return g_ledger.failHere(kWaitConnected) ? plat::ConnectState::Failed : real.waitConnected(s, ms);
  };
  t.waitReadable = [](plat::Socket s, int ms) {
    fault::ledger().used(s);
    return g_ledger.failHere(kWaitReadable) ? plat::WaitResult::Error : real.waitReadable(s, ms);
  };
  t.waitWritable = [](plat::Socket s, int ms) {  // not on these paths; watched for closed sockets
    fault::ledger().used(s);
    return real.waitWritable(s, ms);
  };
  t.recvSome = [](plat::Socket s, void* buf, int32_t len) {
    fault::ledger().used(s);
    return g_ledger.failHere(kRecvSome) ? plat::IoResult{0, plat::IoOutcome::Error}
                                        : real.recvSome(s, buf, len);
  };
  t.sendSome = [](plat::Socket s, const void* buf, int32_t len, int ms) {
    fault::ledger().used(s);
    return g_ledger.failHere(kSendSome) ? plat::IoResult{0, plat::IoOutcome::Error}
                                        : real.sendSome(s, buf, len, ms);
  };
  return t;
}

// What the platform sends on each link, and the texts it must give: two
// alarm entries, an answer and, last, a machine status report.
sim::Bytes eventStream() {
  sim::Bytes s = sim::packet(0x0302, 0, sim::cidRecord("130", 1, "fire", "smoke"));
  sim::append(s,
              sim::packet(0x0303, 0,
                          sim::alarmPayload(1, 2, "10.0.0.9", 7000, {{1, 0x130, 1, 2}, {3, 0x131, 3, 4}})));
  sim::append(s, sim::packet(0x0400, 1));
  sim::append(s, sim::packet(0x0400, 2, sim::Bytes{'<', 'l', '/', '>'}));
  sim::append(s, sim::packet(0x0400, 3));
  sim::append(s, sim::packet(0x0304, 0, sim::machinePayload(1, 2, "10.0.0.9", 7000, 5)));
  return s;
}

struct Round {
  int init = 0;
  int connect = 0;
  bool endedEarly = false;  // the link was reported down before the host closed it
  bool eventsComplete = false;
  std::string connectFailure;  // the log's last "connectServer failed" line of this round's connect
};

// What the log must give as the reason of a connect refused by this fault.
const char* connectFailureOf(int kind) {
  switch (kind) {
    case kAllocate:
      return "out of memory";
    case kStartThread:
      return "no thread";
    case kTcpSocket:
    case kSetNonBlocking:
      return "no socket";
    case kConnectStart:
    case kWaitConnected:
      return "refused";
    default:
      return "(none expected)";
  }
}

// The texts, without their headers, of the log's lines about failed connects.
std::vector<std::string> connectFailureLines() {
  const std::string prefix = "] connectServer failed: ";
  std::string log = readFile(todaysLogName());
  std::vector<std::string> lines;
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1))
    lines.push_back(log.substr(at + 2, log.find("\r\n", at) - at - 2));
  return lines;
}

class SystemCallFaults : public LinkTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    enterFreshDirectory();  // this test's own log
    LinkTest::SetUp();
    plat::sys() = faulty();
  }
  void TearDown() override {
    LinkTest::TearDown();
    processDetach();
    plat::sys() = real;
  }

  Round runRound(int kind, int at) {
    g_ledger.reset(kind, at);
    capture.clear();
    Round r;
    r.init = vexa_pax4200_client_init(&Capture::callback, 0);
    if (r.init == 1) {
      size_t before = connectFailureLines().size();
      r.connect = vexa_pax4200_client_connect("127.0.0.1", platform.port(), 2);
      std::vector<std::string> after = connectFailureLines();
      if (after.size() > before) r.connectFailure = after.back();
      if (r.connect == 1 && platform.waitForClient(kWaitMs)) {
        // In pieces, so that receives end inside headers and bodies too.
        platform.sendInPieces(eventStream(), 97, 2);
        vexa_pax4200_client_operate_place(1, 2, 3);
        // The machine report comes last; the end of the link ends the wait too.
        for (int i = 0; i < 300 && capture.countContaining("\"machine\"") == 0 &&
                        capture.countOf(kDisconnectedJson) == 0;
             ++i)
          sleepMs(10);
        r.endedEarly = capture.countOf(kDisconnectedJson) > 0;
        r.eventsComplete = capture.countContaining("\"alarm\"") == 2 &&
                           capture.countContaining("<l/>") == 1 &&
                           capture.countContaining("\"machine\"") == 1;
      }
      vexa_pax4200_client_disconnect();
      vexa_pax4200_client_uninit();
    }
    processDetach();
    return r;
  }

  void checkRound(const Round& r, int kind) {
    std::vector<Message> m = capture.messages();
    for (const Message& msg : m) {
      EXPECT_TRUE(msg.nulTerminated) << msg.text;
    }
    size_t up = capture.countOf(kConnectedJson);
    EXPECT_EQ(r.connect == 1 ? 1u : 0u, up);
    EXPECT_EQ(up, capture.countOf(kDisconnectedJson)) << "one end for every link reported up";
    if (kind < 0) {
      EXPECT_EQ(1, r.init);
      EXPECT_EQ(1, r.connect);
    }
    if (r.init == 0) {
      EXPECT_TRUE(kind == kAllocate || kind == kStartThread) << "init refused without cause";
    }
    if (r.init == 1) {
      // A refused connect says why in the log, and one that worked says nothing.
      std::string where = ", 127.0.0.1:" + std::to_string(platform.port());
      std::string why = "connectServer failed: " + std::string(connectFailureOf(kind)) + where;
      if (kind == kAllocate && r.connectFailure == "connectServer failed: no thread" + where)
        why = r.connectFailure;  // the block for a thread's start
      EXPECT_EQ(r.connect == 1 ? "" : why, r.connectFailure);
    }
    if (r.connect == 1 && !r.endedEarly) {
      EXPECT_TRUE(r.eventsComplete) << "a record was lost on a live link";
    }
    if (r.endedEarly) {
      EXPECT_EQ(kRecvSome, kind) << "the link ended without a receive fault";
    }

    // Nothing left behind: the threads end, and every block and socket is
    // given back once.
    EXPECT_TRUE(fault::waitForNoThreads(3000)) << fault::liveThreads().load() << " threads still run";
    EXPECT_EQ(0, fault::ledger().liveBlocks()) << "blocks not released";
    EXPECT_TRUE(fault::ledger().noSocketOpen()) << "a socket left open";
    EXPECT_EQ(0, fault::ledger().doubleCloses());
    EXPECT_EQ(0, fault::ledger().usesOfClosed());
    EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
  }
};

TEST_P(SystemCallFaults, EachCallFailedOnceIsAnsweredAndLeavesNothingBehind) {
  const int kind = GetParam();
  Round clean = runRound(-1, 0);
  checkRound(clean, -1);
  int tried = 0;
  for (int at = 1; at <= kMostFaultsPerKind; ++at) {
    SCOPED_TRACE(std::string(kKindNames[kind]) + " call " + std::to_string(at));
    Round r = runRound(kind, at);
    if (!g_ledger.failed.load()) break;  // the round made fewer such calls
    ++tried;
    checkRound(r, kind);
    if (HasFailure()) break;
  }
  std::printf("%s: %d fault cases tried and survived\n", kKindNames[kind], HasFailure() ? 0 : tried);
  EXPECT_GT(tried, 0) << "the paths make no such call";
}

INSTANTIATE_TEST_SUITE_P(AllKinds, SystemCallFaults, ::testing::Range(0, static_cast<int>(kKinds)),
                         [](const ::testing::TestParamInfo<int>& info) { return kKindNames[info.param]; });

}  // namespace
