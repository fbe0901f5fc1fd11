// The log explains every failure and change of state: after each failure,
// the day's log holds the line that says what happened and why. The log is
// moved into a fresh folder with SDK4200_LOG_DIR, so that the variable is
// tested end to end as well.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "e2e_support.h"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

// Sets the log folder for this process (each test runs in its own).
void setLogDir(const std::string& dir) {
#ifdef _WIN32
  _putenv_s("SDK4200_LOG_DIR", dir.c_str());
#else
  setenv("SDK4200_LOG_DIR", dir.c_str(), 1);
#endif
}

class LogLinesTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    enterFreshDirectory();
    dir_ = fs::current_path() / "logs";
    fs::create_directory(dir_);
    setLogDir(dir_.string());
  }

  std::string log() const { return readFile((dir_ / todaysLogName()).string()); }

  // How many lines carry exactly this text after their header.
  size_t count(const std::string& text) const {
    std::string all = log();
    std::string needle = "] " + text + "\r\n";
    size_t n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

  // Waits until the line has been written `times` times.
  bool waitForLine(const std::string& text, int timeoutMs, size_t times = 1) const {
    for (int waited = 0; count(text) < times; waited += 20) {
      if (waited >= timeoutMs) return false;
      sleepMs(20);
    }
    return true;
  }

  size_t linksEnded() const {
    std::string all = log();
    size_t n = 0;
    for (size_t at = all.find("] link ended: "); at != std::string::npos;
         at = all.find("] link ended: ", at + 1))
      ++n;
    return n;
  }

  std::string address(uint16_t port) const { return "127.0.0.1:" + std::to_string(port); }

  fs::path dir_;
};

uint16_t portWithNobodyListening() {
  sim::Platform gone;
  EXPECT_TRUE(gone.listen("127.0.0.1", 0));
  uint16_t port = gone.port();
  gone.stop();
  return port;
}

}  // namespace

TEST_F(LogLinesTest, FailedConnectsSayWhyAndWhere) {
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  EXPECT_EQ(0, vexa_pax4200_client_connect("127.0.0", platform.port(), 3));
  EXPECT_EQ(1u,
            count("connectServer failed: not a dotted address, 127.0.0:" + std::to_string(platform.port())));

  uint16_t closed = portWithNobodyListening();
  EXPECT_EQ(0, vexa_pax4200_client_connect("127.0.0.1", closed, 3));
  EXPECT_EQ(1u, count("connectServer failed: refused, " + address(closed)));

  // A listener whose backlog is full never answers: the attempt times out.
  plat::netStartup();
  uint16_t full = 0;
  plat::Socket blocker = plat::tcpListen("127.0.0.1", 0, 0, &full);
  ASSERT_NE(plat::kInvalidSocket, blocker);
  std::vector<plat::Socket> fillers;
  for (int i = 0; i < 4; ++i) {
    plat::Socket s = plat::tcpSocket();
    plat::setNonBlocking(s, true);
    plat::connectStart(s, 0x7F000001, full);
    fillers.push_back(s);
  }
  sleepMs(200);
  EXPECT_EQ(0, vexa_pax4200_client_connect("127.0.0.1", full, 1));
  EXPECT_EQ(1u, count("connectServer failed: timed out, " + address(full))) << log();
  for (plat::Socket s : fillers) plat::closeSocket(s);
  plat::closeSocket(blocker);
  plat::netCleanup();

  ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
  EXPECT_EQ(0, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
  EXPECT_EQ(1u, count("connectServer failed: already connected, " + address(platform.port())));
  EXPECT_EQ(1u, count("connectServer ok"));
}

TEST_F(LogLinesTest, EachEndOfALinkSaysWhyOnce) {
  const uint8_t wrongMagic[4] = {0xAB, 0xCD, 0xEF, 0x00};
#ifdef _WIN32
  // Wine's sockets turn the peer's abortive close into an orderly one.
  const char* const reset = "closed by the platform";
#else
  const char* const reset = "reset";
#endif
  struct Case {
    const char* why;
    std::function<void()> end;
  } cases[] = {
      {"closed by the platform", [&] { platform.dropClient(false); }},
      {reset, [&] { platform.dropClient(true); }},
      {"wrong magic", [&] { platform.send(sim::headerWithMagic(wrongMagic, 0x0303, 0, 0)); }},
      {"a length that cannot be framed", [&] { platform.send(sim::header(0x0303, 0, -1)); }},
      {"disconnect", [] { EXPECT_EQ(1, vexa_pax4200_client_disconnect()); }},
      {"uninit", [] { EXPECT_EQ(1, vexa_pax4200_client_uninit()); }},
  };
  size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    connectLink();
    c.end();
    EXPECT_TRUE(waitForLine(std::string("link ended: ") + c.why, kWaitMs)) << log();
    // The close that follows a link that ended by itself adds no line.
    vexa_pax4200_client_uninit();
    EXPECT_EQ(++ended, linksEnded()) << log();
    ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
    capture.clear();
  }
}

TEST_F(LogLinesTest, SendStalledPastItsLimitEndsTheLinkAndSaysSo) {
  platform.setReading(false);
  connectLink();
  // The platform stays alive but reads nothing: requests fill the socket's
  // buffers until one makes no progress for its limit.
  auto alive = std::make_unique<PlatformHeartbeats>(platform);
  for (int n = 0; n < 100000 && vexa_pax4200_client_operate_place(1, 2, 3) == 1516; ++n) {
  }
  EXPECT_TRUE(waitForLine("link ended: send stalled", kWaitMs)) << log();
  alive.reset();
  platform.setReading(true);
  EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
  EXPECT_EQ(1u, linksEnded()) << log();
}

TEST_F(LogLinesTest, SilenceLimitAndEachReconnectOfTheSupervisorWithItsOutcome) {
  connectLink(1);  // the platform sends nothing, not even heartbeat answers
  uint16_t port = platform.port();
  const std::string attempt = "supervisor reconnect to " + address(port);
  EXPECT_TRUE(waitForLine("link ended: silence limit", 30000)) << log();
  EXPECT_TRUE(waitForLine(attempt, kWaitMs));
  EXPECT_TRUE(waitForLine("supervisor reconnect ok", kWaitMs)) << log();
  EXPECT_EQ(2u, count("connectServer ok"));

  // With the platform gone, the next attempt fails and says so.
  platform.stop();
  // A platform that stops with the link's heartbeats still unread resets the
  // stream rather than closing it: either end is the platform's doing.
  EXPECT_TRUE(waitForLine("link ended: closed by the platform", kWaitMs) || count("link ended: reset") == 1)
      << log();
  EXPECT_TRUE(waitForLine("supervisor reconnect failed", 30000)) << log();
  EXPECT_EQ(2u, count(attempt));
  EXPECT_EQ(1u, count("connectServer failed: refused, " + address(port)));
}

TEST_F(LogLinesTest, RequestRefusedByThePlatformNamesThePacketType) {
  connectLink();
  ASSERT_TRUE(platform.sendPacket(0x0307, 0));
  ASSERT_TRUE(capture.waitForText(kUnknownJson, kWaitMs));
  EXPECT_TRUE(waitForLine("platform refused a request: packet type 307", kWaitMs)) << log();
}

TEST_F(LogLinesTest, SlowHostHoldingTheReceiveBackIsLoggedOnceAtItsStartAndEnd) {
  constexpr int kRecords = 3000;  // far more than the FIFO holds
  std::atomic<bool> release{false};
  ScopedHook hook(capture, [&](const Message& m) {
    if (m.text == machineStatusJson(0)) {
      for (int i = 0; i < 1000 && !release.load(); ++i) sleepMs(10);
    }
  });
  connectLink();
  sim::Bytes batch;
  for (int i = 0; i < kRecords; ++i) sim::append(batch, machineStatusPacket(i));
  std::thread sender([&] { platform.send(batch); });
  EXPECT_TRUE(waitForLine("receive held back: the host is slow to take messages", kWaitMs));
  sleepMs(1000);
  release.store(true);
  sender.join();
  ASSERT_TRUE(capture.waitForCount(1 + kRecords, 20000));
  // The spell ends once the pump has gone a second without waiting.
  sleepMs(1200);
  ASSERT_TRUE(platform.send(machineStatusPacket(1)));
  ASSERT_TRUE(capture.waitForCount(2 + kRecords, kWaitMs));
  std::smatch held;
  std::string all = log();
  ASSERT_TRUE(std::regex_search(all, held, std::regex(R"(\] receive held back for (\d+) ms\r\n)"))) << all;
  EXPECT_GE(std::stoi(held[1].str()), 900);
  EXPECT_EQ(1u, count("receive held back: the host is slow to take messages"));
}
