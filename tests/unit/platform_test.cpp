#include <gtest/gtest.h>

#include <atomic>

#include "platform/platform.h"

TEST(Platform, LockIsReentrantAndExcludesOtherThreads) {
  plat::Lock lock;
  lock.lock();
  EXPECT_TRUE(lock.tryLock()) << "the owner may take it again";
  std::atomic<int> other{-1};
  struct Arg {
    plat::Lock* lock;
    std::atomic<int>* result;
  } arg{&lock, &other};
  int32_t number = 0;
  ASSERT_TRUE(plat::startThread(
      [](void* p) {
        auto* a = static_cast<Arg*>(p);
        bool got = a->lock->tryLock();
        if (got) a->lock->unlock();
        a->result->store(got ? 1 : 0);
      },
      &arg, "test-thread", &number));
  for (int i = 0; i < 500 && other.load() < 0; ++i) plat::sleepMs(2);
  EXPECT_EQ(0, other.load()) << "another thread cannot take it";
  EXPECT_GT(number, 0);
  lock.unlock();
  lock.unlock();
}

TEST(Platform, RefusedConnectionFailsBeforeItsTimeOut) {
  ASSERT_TRUE(plat::netStartup());  // Winsock needs it; elsewhere it does nothing
  uint16_t port = 0;
  plat::Socket listener = plat::tcpListen("127.0.0.1", 0, 1, &port);
  ASSERT_NE(plat::kInvalidSocket, listener);
  plat::closeSocket(listener);  // nothing listens there now
  plat::Socket s = plat::tcpSocket();
  ASSERT_TRUE(plat::setNonBlocking(s, true));
  uint64_t start = plat::monotonicMs();
  plat::ConnectState state = plat::connectStart(s, 0x7F000001, port);
  if (state == plat::ConnectState::Pending) state = plat::waitConnected(s, 5000);
  EXPECT_EQ(plat::ConnectState::Failed, state);
  EXPECT_LT(plat::monotonicMs() - start, 2000u);
  plat::closeSocket(s);
  plat::netCleanup();
}

TEST(Platform, LocalTimeIsPlausible) {
  plat::LocalTime t;
  plat::localTime(&t);
  EXPECT_GE(t.year, 2020);
  EXPECT_TRUE(t.month >= 1 && t.month <= 12);
  EXPECT_TRUE(t.day >= 1 && t.day <= 31);
  EXPECT_TRUE(t.hour >= 0 && t.hour <= 23);
}

TEST(Platform, EventKeepsOneSignalForTheNextWaitAndWakesAWaitingThread) {
  plat::Event event;
  EXPECT_FALSE(event.wait(0)) << "not set";
  event.signal();
  event.signal();
  EXPECT_TRUE(event.wait(0)) << "a signal before the wait is kept";
  EXPECT_FALSE(event.wait(1)) << "the wait cleared it; two signals count as one";

  struct Arg {
    plat::Event* event;
    std::atomic<bool> done{false};
  } arg;
  arg.event = &event;
  ASSERT_TRUE(plat::startThread(
      [](void* p) {
        auto* a = static_cast<Arg*>(p);
        plat::sleepMs(20);
        a->event->signal();
        a->done.store(true);
      },
      &arg, "test-signal", nullptr));
  EXPECT_TRUE(event.wait(10000)) << "woken by the other thread, not by the time running out";
  for (int i = 0; i < 500 && !arg.done.load(); ++i) plat::sleepMs(2);
  EXPECT_TRUE(arg.done.load());
}

namespace {

// Runs at the thread's exit, after its function has returned: the last
// code of a thread that still runs in the module that started it.
struct AtThreadExit {
  std::atomic<int>* stage = nullptr;
  ~AtThreadExit() {
    if (!stage) return;
    stage->store(2);
    plat::sleepMs(300);
    stage->store(3);
  }
};
thread_local AtThreadExit t_atExit;

}  // namespace

// A thread counts as running until it has left the code for good, not
// only its function: an unload that trusted the count earlier would unmap
// code under the thread's last steps.
TEST(Platform, ThreadCountsAsRunningUntilItsLastInstructionHasRun) {
  std::atomic<int> stage{0};  // 1 function returned, 2 in its exit code, 3 exit code done
  int32_t before = plat::threadsRunning();
  ASSERT_TRUE(plat::startThread(
      [](void* p) {
        auto* s = static_cast<std::atomic<int>*>(p);
        t_atExit.stage = s;
        s->store(1);
      },
      &stage, "test-exit", nullptr));
  for (int i = 0; i < 5000 && stage.load() < 2; ++i) plat::sleepMs(1);
  ASSERT_EQ(2, stage.load());
  EXPECT_EQ(before + 1, plat::threadsRunning()) << "counted out while it still runs";
  for (int i = 0; i < 5000 && plat::threadsRunning() > before; ++i) plat::sleepMs(1);
  EXPECT_EQ(3, stage.load()) << "counted out before its last code had run";
  EXPECT_EQ(before, plat::threadsRunning());
}
