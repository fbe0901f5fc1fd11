// Support for the end-to-end tests: a capture of every message the library
// delivers, and a fixture that starts a platform peer on 127.0.0.1.
#ifndef SDK4200_E2E_SUPPORT_H
#define SDK4200_E2E_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SDK4200Client.h"
#include "sim_packet_types.h"
#include "sim_platform.h"

namespace e2e {

// The bound of a wait for something that should happen at once. Generous:
// the sanitizer runs share two cores with many tests in parallel.
constexpr int kWaitMs = 10000;

// The fixed texts, byte for byte (GBK).
extern const std::string kConnectedJson;
extern const std::string kConnectedXml;
extern const std::string kDisconnectedJson;
extern const std::string kDisconnectedXml;
extern const std::string kUnknownJson;
extern const std::string kUnknownXml;

struct Message {
  std::string text;  // the `length` bytes handed over
  int length;
  bool nulTerminated;  // the byte after them is NUL
};

// Every delivered message, in order. The callback has no context argument,
// so there is one capture per process (each test runs in its own).
class Capture {
 public:
  static Capture& instance();
  static void SDK4200_STDCALL callback(const char* text, int length);

  std::vector<Message> messages();
  size_t count();
  bool waitForCount(size_t n, int timeoutMs);
  // Waits until a message equal to text has arrived `times` times.
  bool waitForText(const std::string& text, int timeoutMs, size_t times = 1);
  size_t countOf(const std::string& text);
  size_t countContaining(const std::string& part);
  void clear();

  // Runs inside the callback, after the message is recorded (on the
  // library's thread); for tests that call back into the library or block.
  // A hook that refers to a test's locals is installed with ScopedHook.
  void setHook(std::function<void(const Message&)> hook);
  // Waits until no callback is inside a hook.
  bool waitForHooksToLeave(int timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
  std::function<void(const Message&)> hook_;
  int hooksRunning_ = 0;
};

// Installs a hook for its own lifetime. On leaving its scope, whichever way
// the test ends (a failed ASSERT too), it removes the hook and waits for a
// callback still inside it: the library does not wait for a slow callback
// when the link closes, and a late one must not touch the test's locals
// once they are gone. Declare it after the locals the hook refers to.
class ScopedHook {
 public:
  ScopedHook(Capture& capture, std::function<void(const Message&)> hook);
  ~ScopedHook();
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  Capture& capture_;
};

// A test with a platform peer listening on 127.0.0.1 and the library
// initialised with the capture; torn down with uninit.
class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // init, connect, and wait for the connected message.
  void connectLink(int autoReconnect = 0, int form = 1);

  sim::Platform platform;
  Capture& capture = Capture::instance();
};

// While it lives, the platform sends a heartbeat every 50 ms (for at most
// 30 s), so that a link on which the platform reads nothing still looks alive.
class PlatformHeartbeats {
 public:
  explicit PlatformHeartbeats(sim::Platform& platform);
  ~PlatformHeartbeats();
  PlatformHeartbeats(const PlatformHeartbeats&) = delete;
  PlatformHeartbeats& operator=(const PlatformHeartbeats&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A machine status packet that tests use as an ordinary event, and the
// JSON text it gives.
sim::Bytes machineStatusPacket(int32_t status);
std::string machineStatusJson(int32_t status);

// Sleeps; every wait in a test is bounded by its caller.
void sleepMs(int ms);

// The bytes of a file, or empty.
std::string readFile(const std::string& path);

// Makes a new empty directory and makes it the current one, so that this
// test's log file is its own.
void enterFreshDirectory();

// Today's log file name in the current directory.
std::string todaysLogName();

}  // namespace e2e

#endif  // SDK4200_E2E_SUPPORT_H
