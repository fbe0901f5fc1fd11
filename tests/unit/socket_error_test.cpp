// The socket calls of the platform layer where the operating system itself
// makes them fail or stop short, on a loopback pair: a peer that stops
// reading (a send that goes out partly, then one that waits its time and
// gives up), a peer that ends or resets the stream, and, on POSIX, calls
// interrupted by signals while they wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/platform.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <signal.h>
#endif

namespace {

// A connected pair on 127.0.0.1: `client` non-blocking, as the library's
// link socket is; `server` blocking.
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::netStartup());
    uint16_t port = 0;
    listener_ = plat::tcpListen("127.0.0.1", 0, 1, &port);
    ASSERT_NE(plat::kInvalidSocket, listener_);
    client = plat::tcpSocket();
    ASSERT_NE(plat::kInvalidSocket, client);
    ASSERT_TRUE(plat::setNonBlocking(client, true));
    plat::ConnectState state = plat::connectStart(client, 0x7F000001, port);
    server = plat::tcpAccept(listener_, 5000);
    ASSERT_NE(plat::kInvalidSocket, server);
    if (state == plat::ConnectState::Pending) state = plat::waitConnected(client, 5000);
    ASSERT_EQ(plat::ConnectState::Connected, state);
  }
  void TearDown() override {
    for (plat::Socket s : {client, server, listener_})
      if (s != plat::kInvalidSocket) plat::closeSocket(s);
    plat::netCleanup();
  }

  // Sends from `client` until the peer's receive buffer and our send buffer
  // are full, each byte the low byte of its offset from the stream's start
  // (`from` bytes went before); returns how many bytes went.
  size_t fillUntilStalled(size_t from) {
    std::vector<uint8_t> chunk(1 << 20);
    size_t total = 0;
    for (int round = 0; round < 256; ++round) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(from + total + i);
      plat::IoResult r = plat::sendSome(client, chunk.data(), static_cast<int32_t>(chunk.size()), 50);
      if (r.outcome == plat::IoOutcome::WouldBlock) return total;
      EXPECT_EQ(plat::IoOutcome::Ok, r.outcome);
      if (r.outcome != plat::IoOutcome::Ok) return total;
      total += static_cast<size_t>(r.n);
    }
    ADD_FAILURE() << "the buffers never filled";
    return total;
  }

  // Reads `count` bytes at `server` and checks that each is the low byte of
  // its offset from `from`.
  void drainAndCheck(size_t from, size_t count) {
    std::vector<uint8_t> buf(64 * 1024);
    size_t got = 0;
    while (got < count) {
      ASSERT_EQ(plat::WaitResult::Ready, plat::waitReadable(server, 5000)) << got << " of " << count;
      size_t want = std::min(buf.size(), count - got);
      plat::IoResult r = plat::recvSome(server, buf.data(), static_cast<int32_t>(want));
      ASSERT_EQ(plat::IoOutcome::Ok, r.outcome) << got << " of " << count;
      for (int32_t i = 0; i < r.n; ++i)
        ASSERT_EQ(static_cast<uint8_t>(from + got + static_cast<size_t>(i)), buf[static_cast<size_t>(i)])
            << "byte " << got + static_cast<size_t>(i);
      got += static_cast<size_t>(r.n);
    }
  }

  plat::Socket client = plat::kInvalidSocket;
  plat::Socket server = plat::kInvalidSocket;

 private:
  plat::Socket listener_ = plat::kInvalidSocket;
};

// One send larger than what the buffers hold reports the part that went,
// exactly; once they are full a send waits its time and reports that it
// would block; what went arrives intact, and room comes back with reading.
TEST_F(SocketPair, SendToAPeerThatStopsReadingGoesOutPartlyThenWaitsItsTime) {
  std::vector<uint8_t> big(32 << 20);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  plat::IoResult first = plat::sendSome(client, big.data(), static_cast<int32_t>(big.size()), 1000);
  ASSERT_EQ(plat::IoOutcome::Ok, first.outcome);
  EXPECT_GT(first.n, 0);
  EXPECT_LT(static_cast<size_t>(first.n), big.size()) << "the buffers took 32 MiB at once";
  size_t sent = static_cast<size_t>(first.n);
  sent += fillUntilStalled(sent);

  uint64_t start = plat::monotonicMs();
  plat::IoResult stalled = plat::sendSome(client, big.data(), 1000, 300);
  uint64_t took = plat::monotonicMs() - start;
  EXPECT_EQ(plat::IoOutcome::WouldBlock, stalled.outcome);
  EXPECT_EQ(0, stalled.n);
  EXPECT_GE(took, 290u) << "gave up before its time";
  EXPECT_LT(took, 3000u) << "waited far past its time";

  drainAndCheck(0, sent);
  plat::IoResult again = plat::sendSome(client, big.data(), 1000, 1000);
  EXPECT_EQ(plat::IoOutcome::Ok, again.outcome);
  EXPECT_GT(again.n, 0);
}

TEST_F(SocketPair, OrderlyEndOfThePeerReadsAsClosed) {
  uint8_t byte = 0;
  plat::shutdownBoth(server);
  ASSERT_EQ(plat::WaitResult::Ready, plat::waitReadable(client, 5000));
  EXPECT_EQ(plat::IoOutcome::Closed, plat::recvSome(client, &byte, 1).outcome);
}

// A reset ends the stream for the receive and is an error for the send,
// which raises no signal that would end the process.
TEST_F(SocketPair, ResetByThePeerIsAnErrorOnBothSidesAndRaisesNoSignal) {
  plat::setResetOnClose(server);
  plat::closeSocket(server);
  server = plat::kInvalidSocket;
  ASSERT_EQ(plat::WaitResult::Ready, plat::waitReadable(client, 5000));
  uint8_t byte = 0;
  // An error on Linux and Windows; Wine reports the end of the stream. The
  // receive loop ends the link on either.
  plat::IoOutcome received = plat::recvSome(client, &byte, 1).outcome;
  EXPECT_TRUE(received == plat::IoOutcome::Error || received == plat::IoOutcome::Closed)
      << static_cast<int>(received);
  // The first send after a reset may still be taken; a later one fails.
  plat::IoResult r{0, plat::IoOutcome::Ok};
  for (int i = 0; i < 100 && r.outcome == plat::IoOutcome::Ok; ++i) {
    r = plat::sendSome(client, "x", 1, 100);
    if (r.outcome == plat::IoOutcome::Ok) plat::sleepMs(10);
  }
  EXPECT_EQ(plat::IoOutcome::Error, r.outcome);
}

#if !defined(_WIN32)

// A signal that reaches a thread inside a wait, a receive or a send makes
// the system call return early with EINTR. The layer resumes it with what is
// left of its time; the caller never sees an interruption as an error, as
// readiness or as the end of its wait.
std::atomic<int> g_signals{0};
void countSignal(int) { ++g_signals; }

class InterruptedCalls : public SocketPair {
 protected:
  void SetUp() override {
    SocketPair::SetUp();
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: every blocking call returns EINTR
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &old_));
  }
  void TearDown() override {
    sigaction(SIGUSR1, &old_, nullptr);
    SocketPair::TearDown();
  }

  // Runs call() on its own thread and sends that thread a signal every 5 ms
  // until it returns; after dataAfterMs (if not negative) the peer sends one
  // byte. Returns how long call() took; at least a few signals arrived
  // while it ran.
  template <typename Call>
  uint64_t underSignals(Call call, int dataAfterMs) {
    std::atomic<bool> done{false};
    g_signals.store(0);
    uint64_t start = plat::monotonicMs();
    std::thread t([&] {
      call();
      done.store(true);
    });
    bool sentData = false;
    for (int i = 0; i < 2000 && !done.load(); ++i) {
      pthread_kill(t.native_handle(), SIGUSR1);
      plat::sleepMs(5);
      if (!sentData && dataAfterMs >= 0 &&
          plat::monotonicMs() - start >= static_cast<uint64_t>(dataAfterMs)) {
        EXPECT_EQ(1, plat::sendSome(server, "d", 1, 1000).n);
        sentData = true;
      }
    }
    t.join();
    EXPECT_GE(g_signals.load(), 5) << "the call was hardly interrupted";
    return plat::monotonicMs() - start;
  }

 private:
  struct sigaction old_;
};

TEST_F(InterruptedCalls, ReadinessWaitGoesOnUntilDataOrItsTime) {
  plat::WaitResult w = plat::WaitResult::Error;
  uint64_t took = underSignals([&] { w = plat::waitReadable(client, 10000); }, 300);
  EXPECT_EQ(plat::WaitResult::Ready, w);
  EXPECT_GE(took, 290u) << "ready before anything came";

  uint8_t byte = 0;
  ASSERT_EQ(1, plat::recvSome(client, &byte, 1).n);
  took = underSignals([&] { w = plat::waitReadable(client, 400); }, -1);
  EXPECT_EQ(plat::WaitResult::Timeout, w);
  EXPECT_GE(took, 390u) << "the wait ended before its time";
  EXPECT_LT(took, 3000u) << "each interruption started the wait afresh";
}

TEST_F(InterruptedCalls, BlockingReceiveGoesOnUntilDataArrives) {
  ASSERT_TRUE(plat::setNonBlocking(client, false));
  plat::IoResult r{0, plat::IoOutcome::Error};
  uint8_t byte = 0;
  uint64_t took = underSignals([&] { r = plat::recvSome(client, &byte, 1); }, 300);
  EXPECT_EQ(plat::IoOutcome::Ok, r.outcome);
  EXPECT_EQ(1, r.n);
  EXPECT_EQ('d', byte);
  EXPECT_GE(took, 290u);
}

TEST_F(InterruptedCalls, SendWaitingForRoomGoesOnForItsTime) {
  fillUntilStalled(0);
  plat::IoResult r{1, plat::IoOutcome::Ok};
  uint64_t took = underSignals([&] { r = plat::sendSome(client, "x", 1, 400); }, -1);
  EXPECT_EQ(plat::IoOutcome::WouldBlock, r.outcome);
  EXPECT_GE(took, 390u);
  EXPECT_LT(took, 3000u);
}

#endif  // !_WIN32

}  // namespace
