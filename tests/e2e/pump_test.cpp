// The receive pump seen from outside: framing across pieces, heartbeats,
// bodies too large to carry, the headers that end a link, and no record
// lost while the host is slow.
#include <atomic>
#include <string>

#include "e2e_support.h"

using namespace e2e;

namespace {

// A packet whose header announces `length` and which carries `bodyBytes`
// bytes of filler.
sim::Bytes rawPacket(int32_t type, int32_t length, size_t bodyBytes) {
  sim::Bytes b = sim::header(type, 0, length);
  b.resize(b.size() + bodyBytes, 0x5A);
  return b;
}

}  // namespace

TEST_F(LinkTest, HeaderAndBodyInPiecesAreReassembled) {
  connectLink();
  sim::Bytes stream = machineStatusPacket(1);
  sim::append(stream, machineStatusPacket(2));
  // Pieces of 7 bytes split the first header in three and every field after.
  ASSERT_TRUE(platform.sendInPieces(stream, 7, 2));
  ASSERT_TRUE(capture.waitForText(machineStatusJson(2), kWaitMs));
  std::vector<Message> m = capture.messages();
  ASSERT_EQ(3u, m.size());
  EXPECT_EQ(machineStatusJson(1), m[1].text);
}

TEST_F(LinkTest, HeartbeatsKeepTheLinkAndNeverReachTheHost) {
  enterFreshDirectory();
  connectLink();
  sim::Bytes beats;
  for (int i = 0; i < 200; ++i) sim::append(beats, sim::packet(0x0300, i));
  sim::append(beats, machineStatusPacket(9));
  ASSERT_TRUE(platform.send(beats));
  ASSERT_TRUE(capture.waitForText(machineStatusJson(9), kWaitMs));
  EXPECT_EQ(2u, capture.count());
  std::string log = readFile(todaysLogName());
  EXPECT_EQ(std::string::npos, log.find("type  300")) << "no line for a heartbeat";
  EXPECT_NE(std::string::npos, log.find("rec event type  304, nLength 1516"));
}

TEST_F(LinkTest, LargestCarriedBodyArrivesWhole) {
  connectLink();
  std::string text(1499, 'x');
  text.front() = '[';
  text.back() = ']';
  sim::Bytes stream = sim::packet(sim::kGetMachineList, 1);
  sim::append(stream, sim::packet(sim::kGetMachineList, 2, sim::Bytes(text.begin(), text.end())));
  sim::append(stream, sim::packet(sim::kGetMachineList, 3));
  ASSERT_TRUE(platform.send(stream));
  ASSERT_TRUE(capture.waitForText(text, kWaitMs));
}

TEST_F(LinkTest, BodiesTooLargeToCarryAreSkippedInStep) {
  connectLink();
  sim::Bytes stream;
  for (size_t big : {1500u, 2048u, 70000u}) {
    // Each of these would be an answer chunk if it were carried.
    sim::append(stream, sim::packet(sim::kGetMachineList, 1));
    sim::append(stream, rawPacket(sim::kGetMachineList, static_cast<int32_t>(big), big));
    sim::append(stream, sim::packet(sim::kGetMachineList, 3));
  }
  sim::append(stream, machineStatusPacket(77));
  ASSERT_TRUE(platform.send(stream));
  ASSERT_TRUE(capture.waitForText(machineStatusJson(77), kWaitMs));
  std::vector<Message> m = capture.messages();
  ASSERT_EQ(5u, m.size());
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(0, m[i].length) << "the skipped chunks added nothing to answer " << i;
  EXPECT_TRUE(platform.clientConnected());
  EXPECT_EQ(0u, capture.countOf(kDisconnectedJson));
}

TEST_F(LinkTest, BadHeadersAndClosesEndTheLinkWithOneMessage) {
  const uint8_t wrongMagic[4] = {0xAB, 0xCD, 0xEF, 0xAC};
  struct Case {
    const char* name;
    sim::Bytes bytes;  // empty: the platform closes
  } cases[] = {
      {"wrong magic", sim::headerWithMagic(wrongMagic, sim::kMachineStatus, 0, 0)},
      {"negative length", sim::header(sim::kMachineStatus, 0, -1)},
      {"length above 4 MiB", sim::header(sim::kMachineStatus, 0, 4 * 1024 * 1024 + 1)},
      {"platform close", {}},
  };
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
    ASSERT_TRUE(capture.waitForText(kConnectedJson, kWaitMs));
    ASSERT_TRUE(platform.waitForClient(kWaitMs));
    // A record queued just before the fault still reaches the host first.
    sim::Bytes stream = machineStatusPacket(5);
    sim::append(stream, c.bytes);
    ASSERT_TRUE(platform.send(stream));
    if (c.bytes.empty()) platform.dropClient();
    ASSERT_TRUE(capture.waitForText(kDisconnectedJson, kWaitMs));
    ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
    sleepMs(100);
    std::vector<Message> m = capture.messages();
    ASSERT_EQ(3u, m.size());
    EXPECT_EQ(machineStatusJson(5), m[1].text);
    EXPECT_EQ(-1, vexa_pax4200_client_operate_place(1, 2, 3)) << "the link is down";
  }
}

// With the host's callback held back, the platform sends far more than the
// hand-off between the threads can hold; every record still comes out, in
// order, once the callback lets go.
TEST_F(LinkTest, NoRecordIsLostWhileTheHostIsSlow) {
  constexpr int kRecords = 5000;
  std::atomic<bool> release{false};
  ScopedHook hook(capture, [&](const Message& m) {
    if (m.text == machineStatusJson(0)) {
      for (int i = 0; i < 1000 && !release.load(); ++i) sleepMs(10);
    }
  });
  connectLink();
  std::thread sender([&] {
    sim::Bytes batch;
    for (int i = 0; i < kRecords; ++i) {
      sim::append(batch, machineStatusPacket(i));
      if (batch.size() > 60000) {
        platform.send(batch);
        batch.clear();
      }
    }
    platform.send(batch);
  });
  sleepMs(1500);  // the sender fills what the FIFO and the socket hold
  release.store(true);
  sender.join();
  ASSERT_TRUE(capture.waitForCount(1 + kRecords, 20000)) << capture.count();
  std::vector<Message> m = capture.messages();
  ASSERT_EQ(static_cast<size_t>(1 + kRecords), m.size());
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(machineStatusJson(i), m[1 + i].text) << i;
}

// The host holds its callback for longer than the silence limit (18 to
// 21 s) while the platform goes on sending 200 records a second. The link
// is held back, not silent: it is not closed under the host, and every
// record reaches the host, in order, once the callback lets go.
TEST_F(LinkTest, HostSlowerThanTheSilenceLimitKeepsTheLinkAndEveryRecord) {
  constexpr int kSeconds = 24;
  constexpr int kPerSecond = 200;
  std::atomic<bool> release{false};
  ScopedHook hook(capture, [&](const Message& m) {
    if (m.text == machineStatusJson(0)) {
      for (int i = 0; i < 3000 && !release.load(); ++i) sleepMs(10);
    }
  });
  connectLink();
  std::atomic<int> sent{0};
  std::thread sender([&] {
    for (int i = 0; i < kSeconds * kPerSecond / 20; ++i) {
      sim::Bytes batch;
      for (int j = 0; j < 20; ++j) sim::append(batch, machineStatusPacket(sent.load() + j));
      if (!platform.send(batch)) return;
      sent.fetch_add(20);
      sleepMs(1000 / (kPerSecond / 20));
    }
  });
  sender.join();
  EXPECT_EQ(0u, capture.countOf(kDisconnectedJson)) << "the link was closed under a slow host";
  release.store(true);
  ASSERT_TRUE(capture.waitForCount(1 + static_cast<size_t>(sent.load()), 20000)) << capture.count();
  std::vector<Message> m = capture.messages();
  ASSERT_EQ(static_cast<size_t>(1 + sent.load()), m.size());
  for (int i = 0; i < sent.load(); ++i) ASSERT_EQ(machineStatusJson(i), m[1 + i].text) << i;
  EXPECT_EQ(0u, capture.countOf(kDisconnectedJson));
}

// The platform sends what fits the hand-off between the threads and then
// falls silent, while the host takes 25 ms a record: it needs longer than
// the silence limit for them. The silent link is closed only once the host
// has every record; the end comes after the last of them.
TEST_F(LinkTest, SilentLinkIsClosedOnlyAfterTheHostHasTakenWhatArrived) {
  constexpr int kRecords = 1000;  // within the 1024 records the hand-off holds
  ScopedHook hook(capture, [&](const Message& m) {
    if (m.text != kDisconnectedJson) sleepMs(25);
  });
  connectLink();
  sim::Bytes batch;
  for (int i = 0; i < kRecords; ++i) sim::append(batch, machineStatusPacket(i));
  ASSERT_TRUE(platform.send(batch));
  ASSERT_TRUE(capture.waitForText(kDisconnectedJson, 60000));
  std::vector<Message> m = capture.messages();
  ASSERT_EQ(static_cast<size_t>(kRecords + 2), m.size());
  for (int i = 0; i < kRecords; ++i) ASSERT_EQ(machineStatusJson(i), m[1 + i].text) << i;
  EXPECT_EQ(kDisconnectedJson, m.back().text);
}
