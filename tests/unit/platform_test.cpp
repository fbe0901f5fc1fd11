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
