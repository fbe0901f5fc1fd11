// A platform that misbehaves: it ends the link in the middle of a frame,
// resets it, accepts and never reads, floods heartbeats, sends a dictionary
// of 10,000 codes and the largest answers; and a host that closes at random
// moments while alarms pour in and its callback is slow.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "e2e_support.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

using sim::kAlarm;
using sim::kCidInfo;
using sim::kMachineStatus;
constexpr int32_t kMachineList = sim::kGetMachineList;
constexpr int32_t kAreaInfo = sim::kGetMachineAreaInfo;

// An alarm with one entry whose sequence number travels in the port field.
sim::Bytes alarmPacket(int32_t seq) {
  return sim::packet(kAlarm, 0, sim::alarmPayload(1, 2, "10.0.0.8", seq, {{1, 0x130, 1, 1}}));
}

// The sequence number of an alarm message, or -1 for any other text.
int32_t alarmSeq(const std::string& text) {
  if (text.compare(0, 19, "{\"message\":\"alarm\",") != 0) return -1;
  size_t at = text.find("\"port\":");
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + 7));
}

bool allNulTerminated(const std::vector<Message>& m) {
  for (const Message& x : m)
    if (!x.nulTerminated) return false;
  return true;
}

int64_t msSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

}  // namespace

TEST_F(LinkTest, PlatformEndingTheLinkMidFrameGivesOneEndMessageAndAFreshLink) {
  sim::Bytes frame = machineStatusPacket(9);  // 17 header bytes and 48 body bytes
  struct Case {
    const char* name;
    size_t cut;  // bytes of the second frame sent before the end
    bool reset;
  } cases[] = {
      {"close mid-header", 9, false},    {"close mid-body", 40, false},     {"reset mid-header", 3, true},
      {"reset mid-body", 17 + 47, true}, {"reset between frames", 0, true},
  };
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
    ASSERT_TRUE(platform.waitForClient(kWaitMs));
    sim::Bytes stream = machineStatusPacket(1);
    stream.insert(stream.end(), frame.begin(), frame.begin() + static_cast<long>(c.cut));
    ASSERT_TRUE(platform.send(stream));
    ASSERT_TRUE(capture.waitForText(machineStatusJson(1), kWaitMs));
    platform.dropClient(c.reset);
    ASSERT_TRUE(capture.waitForText(kDisconnectedJson, kWaitMs));
    EXPECT_EQ(-1, vexa_pax4200_client_operate_place(1, 2, 3)) << "the link is down";
    sleepMs(50);
    std::vector<Message> m = capture.messages();
    ASSERT_EQ(3u, m.size()) << "connected, the whole frame, the end; nothing of the cut frame";
    EXPECT_EQ(kConnectedJson, m[0].text);
    EXPECT_EQ(machineStatusJson(1), m[1].text);
    EXPECT_EQ(kDisconnectedJson, m[2].text);
    EXPECT_TRUE(allNulTerminated(m));
  }
  // The next link starts clean: no byte of the cut frames is left over.
  capture.clear();
  ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
  ASSERT_TRUE(platform.waitForClient(kWaitMs));
  ASSERT_TRUE(platform.send(machineStatusPacket(2)));
  EXPECT_TRUE(capture.waitForText(machineStatusJson(2), kWaitMs));
}

TEST_F(LinkTest, NeverReadingPlatformLetsBlockedRequestsReturnAndTheCloseFinish) {
  platform.setReading(false);
  connectLink();
  // Two host threads send until their requests no longer get through; the
  // send buffers fill and the sends block.
  std::atomic<int> last[2] = {{0}, {0}};
  std::atomic<int> sent{0};
  auto sender = [&](int i) {
    for (int n = 0; n < 100000; ++n) {
      int r = vexa_pax4200_client_operate_place(1, 2, 3);
      last[i].store(r);
      if (r != 1516) return;
      ++sent;
    }
  };
  std::thread a(sender, 0), b(sender, 1);
  a.join();
  b.join();
  EXPECT_GT(sent.load(), 100) << "the buffers took some requests first";
  EXPECT_EQ(-1, last[0].load());
  EXPECT_EQ(-1, last[1].load());

  // A request that blocks while the host closes returns; so does the close.
  std::atomic<int> blocked{0};
  std::thread c([&] { blocked.store(vexa_pax4200_client_operate_place(1, 2, 3) == 1516 ? 1 : 2); });
  sleepMs(200);
  auto start = Clock::now();
  EXPECT_EQ(1, vexa_pax4200_client_disconnect());
  c.join();
  EXPECT_LT(msSince(start), 8000) << "the close waited out a blocked sender";
  EXPECT_EQ(2, blocked.load());
  platform.setReading(true);  // a peer that reads sees the end
  EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
  std::vector<Message> m = capture.messages();
  EXPECT_EQ(1u, capture.countOf(kDisconnectedJson));
  EXPECT_EQ(kDisconnectedJson, m.back().text);
}

// A platform that keeps sending heartbeats but reads nothing: the first
// request that stalls past its 5 s ends the link, which is reported once;
// the requests queued behind it count their wait against the same limit;
// once the link is down a request fails at once.
TEST_F(LinkTest, StalledSendEndsTheLinkAndQueuedRequestsKeepTheirLimit) {
  platform.setReading(false);
  connectLink();
  auto alive = std::make_unique<PlatformHeartbeats>(platform);
  constexpr int kSenders = 3;
  std::atomic<int> last[kSenders] = {{0}, {0}, {0}};
  std::atomic<int64_t> failedAfterMs[kSenders] = {{-1}, {-1}, {-1}};
  auto sender = [&](int i) {
    for (int n = 0; n < 100000; ++n) {
      auto start = Clock::now();
      int r = vexa_pax4200_client_operate_place(1, 2, 3);
      last[i].store(r);
      if (r != 1516) {
        failedAfterMs[i].store(msSince(start));
        return;
      }
    }
  };
  std::thread senders[kSenders] = {std::thread(sender, 0), std::thread(sender, 1), std::thread(sender, 2)};
  for (std::thread& t : senders) t.join();
  for (int i = 0; i < kSenders; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(-1, last[i].load());
    EXPECT_LT(failedAfterMs[i].load(), 7500) << "a request waited for the others' limits as well as its own";
  }
  EXPECT_TRUE(capture.waitForText(kDisconnectedJson, kWaitMs)) << "the stalled link still counts as up";
  auto start = Clock::now();
  EXPECT_EQ(-1, vexa_pax4200_client_operate_place(1, 2, 3));
  EXPECT_LT(msSince(start), 1000) << "a request on a link that is down fails at once";
  alive.reset();
  platform.setReading(true);
  EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
  EXPECT_EQ(1u, capture.countOf(kDisconnectedJson));
}

TEST_F(LinkTest, SilentPlatformThatNeverReadsIsClosedAtTheSilenceLimit) {
  platform.setReading(false);
  connectLink();
  auto start = Clock::now();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(1516, vexa_pax4200_client_operate_place(1, 2, i));
  ASSERT_TRUE(capture.waitForText(kDisconnectedJson, 30000)) << "the silent link stayed up";
  int64_t took = msSince(start);
  EXPECT_GE(took, 15000) << "closed before the platform had been silent long";
  platform.setReading(true);
  EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
  EXPECT_EQ(2u, capture.count());
}

TEST_F(LinkTest, HeartbeatFloodKeepsTheLinkAndHidesNoAlarm) {
  connectLink();
  constexpr int kHeartbeats = 200000;
  constexpr int kEvery = 5000;
  std::thread flood([&] {
    sim::Bytes batch;
    for (int i = 1; i <= kHeartbeats; ++i) {
      sim::append(batch, sim::packet(0x0300, 0));
      if (i % kEvery == 0) sim::append(batch, alarmPacket(i / kEvery));
      if (batch.size() > 64000) {
        platform.send(batch);
        batch.clear();
      }
    }
    platform.send(batch);
  });
  int requests = 0;
  while (requests < 200) {
    EXPECT_EQ(1516, vexa_pax4200_client_operate_place(1, 2, requests));
    ++requests;
  }
  flood.join();
  const size_t alarms = kHeartbeats / kEvery;
  ASSERT_TRUE(capture.waitForCount(1 + alarms, kWaitMs)) << capture.count();
  sleepMs(100);
  std::vector<Message> m = capture.messages();
  ASSERT_EQ(1 + alarms, m.size()) << "a heartbeat reached the host, or an alarm was lost";
  for (size_t i = 1; i < m.size(); ++i) EXPECT_EQ(static_cast<int32_t>(i), alarmSeq(m[i].text));
  EXPECT_TRUE(platform.clientConnected());
  EXPECT_TRUE(platform.waitForType(0x0305, 200, kWaitMs));
}

TEST_F(LinkTest, TenThousandCidRecordsAreAllStoredListedAndUsed) {
  connectLink();
  constexpr int kCodes = 10000;
  sim::Bytes stream;
  for (int i = 0; i < kCodes; ++i) {
    char code[9];
    std::snprintf(code, sizeof code, "K%07d", i);  // eight bytes: the whole field, no NUL
    sim::append(stream, sim::packet(kCidInfo, 0, sim::cidRecord(code, i, "type", "memo")));
  }
  sim::append(stream, sim::packet(kCidInfo, 0, sim::cidRecord("130", 7, "fire", "smoke")));
  sim::append(stream, alarmPacket(1));  // its code 130 is the last record sent
  ASSERT_TRUE(platform.send(stream));
  ASSERT_TRUE(capture.waitForCount(2, kWaitMs));
  EXPECT_NE(std::string::npos, capture.messages()[1].text.find("\"cidcode\":\"130\",\"cidlevel\":7"));

  capture.clear();
  ASSERT_EQ(1, vexa_pax4200_client_query_cidinfo());
  std::vector<Message> m = capture.messages();
  ASSERT_EQ(static_cast<size_t>(kCodes + 1), m.size());
  EXPECT_EQ(
      "{\"message\":\"cidinfo\",\"cidcode\":\"130\",\"cidlevel\":7,\"cidtype\":\"fire\",\"cidmemo\":"
      "\"smoke\"}",
      m[0].text);
  EXPECT_EQ(
      "{\"message\":\"cidinfo\",\"cidcode\":\"K0000000\",\"cidlevel\":0,\"cidtype\":\"type\",\"cidmemo\":"
      "\"memo\"}",
      m[1].text);
  EXPECT_NE(std::string::npos, m.back().text.find("\"cidcode\":\"K0009999\",\"cidlevel\":9999"));
  EXPECT_TRUE(allNulTerminated(m));
}

TEST_F(LinkTest, LargestAnswersOfBothKindsInterleavedArriveWhole) {
  connectLink();
  const size_t kLimit = 4u * 1024 * 1024;
  sim::Bytes stream = sim::packet(kMachineList, 1);
  sim::append(stream, sim::packet(kAreaInfo, 1));
  std::string list, area;
  for (size_t done = 0; done < kLimit;) {
    size_t n = std::min<size_t>(1499, kLimit - done);
    sim::Bytes a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = static_cast<uint8_t>('a' + (done + i) % 26);
      b[i] = static_cast<uint8_t>('A' + (done + i) % 26);
    }
    list.append(a.begin(), a.end());
    area.append(b.begin(), b.end());
    sim::append(stream, sim::packet(kMachineList, 2, a));
    sim::append(stream, sim::packet(kAreaInfo, 2, b));
    done += n;
  }
  sim::append(stream, sim::packet(kAreaInfo, 3));
  sim::append(stream, sim::packet(kMachineList, 3));
  ASSERT_TRUE(platform.send(stream));
  ASSERT_TRUE(capture.waitForCount(3, kWaitMs));
  std::vector<Message> m = capture.messages();
  ASSERT_EQ(3u, m.size());
  EXPECT_EQ(static_cast<int>(kLimit), m[1].length);
  EXPECT_TRUE(m[1].text == area) << "the area answer differs";
  EXPECT_TRUE(m[2].text == list) << "the machine list differs";
  EXPECT_TRUE(allNulTerminated(m));
}

// The platform sends numbered alarms without pause; the host's callback is
// slow at random, and the host closes, uninits and connects again at random
// moments. Within each link the alarms come in order with none repeated,
// every text is whole, every link reported up is reported down once, and
// nothing arrives after uninit returns. Each link carries alarms before its
// close, however slow the run. Once the host stops closing, every alarm sent
// reaches it.
TEST_F(LinkTest, AlarmsWhileTheCallbackIsSlowAndTheHostClosesAtRandom) {
  std::mt19937 rng(20240601u);
  std::atomic<bool> slow{true};
  ScopedHook hook(capture, [&](const Message&) {
    if (slow.load()) std::this_thread::sleep_for(std::chrono::microseconds(300));
  });
  std::atomic<int32_t> nextSeq{1};
  std::atomic<bool> pouring{true};
  std::thread source([&] {
    while (pouring.load()) {
      if (!platform.waitForClient(50)) continue;
      sim::Bytes batch;
      for (int i = 0; i < 50; ++i) sim::append(batch, alarmPacket(nextSeq++));
      platform.send(batch);
    }
  });

  // The source stops whichever way the test ends.
  struct StopSource {
    std::atomic<bool>& pouring;
    std::thread& source;
    ~StopSource() {
      pouring.store(false);
      if (source.joinable()) source.join();
    }
  } stopSource{pouring, source};

  std::vector<size_t> uninitAt;  // message counts when an uninit returned
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  for (int round = 0; round < 30; ++round) {
    size_t atConnect = capture.count();
    ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
    // The connected message and an alarm: the close then comes while
    // alarms pour in, on a slow run as on a fast one.
    EXPECT_TRUE(capture.waitForCount(atConnect + 2, kWaitMs)) << "no alarm on the link of round " << round;
    sleepMs(static_cast<int>(rng() % 60));
    if (rng() % 3 == 0) {
      ASSERT_EQ(1, vexa_pax4200_client_uninit());
      uninitAt.push_back(capture.count());
      sleepMs(20);
      EXPECT_EQ(uninitAt.back(), capture.count()) << "a message after uninit returned";
      ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
    } else {
      ASSERT_EQ(1, vexa_pax4200_client_disconnect());
    }
    ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
  }

  std::vector<Message> m = capture.messages();
  EXPECT_TRUE(allNulTerminated(m));
  bool up = false;
  int32_t lastSeq = 0;
  size_t alarms = 0;
  for (size_t i = 0; i < m.size(); ++i) {
    if (std::find(uninitAt.begin(), uninitAt.end(), i) != uninitAt.end()) up = false;
    if (m[i].text == kConnectedJson) {
      EXPECT_FALSE(up) << "a link reported up twice, at " << i;
      up = true;
    } else if (m[i].text == kDisconnectedJson) {
      EXPECT_TRUE(up) << "a link reported down that was not up, at " << i;
      up = false;
    } else {
      int32_t seq = alarmSeq(m[i].text);
      EXPECT_TRUE(up) << "an alarm outside a link, at " << i;
      EXPECT_GT(seq, lastSeq) << "alarm out of order or repeated, at " << i;
      lastSeq = seq;
      ++alarms;
    }
  }
  EXPECT_GE(alarms, 30u) << "a round whose link carried no alarm";

  // Quiet at last: one more link, the callback fast, and a known batch.
  pouring.store(false);
  source.join();
  slow.store(false);
  capture.clear();
  ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
  ASSERT_TRUE(platform.waitForClient(kWaitMs));
  sim::Bytes batch;
  for (int32_t s = 0; s < 3000; ++s) sim::append(batch, alarmPacket(1000000 + s));
  ASSERT_TRUE(platform.send(batch));
  ASSERT_TRUE(capture.waitForCount(3001, kWaitMs)) << capture.count();
  std::vector<Message> quiet = capture.messages();
  for (int32_t s = 0; s < 3000; ++s) ASSERT_EQ(1000000 + s, alarmSeq(quiet[1 + static_cast<size_t>(s)].text));
}
