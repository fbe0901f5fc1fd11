// The request exports: the exact bytes that reach the platform, and their
// results while the link is up, down, or the library not initialised.
#include <functional>

#if defined(__linux__)
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#endif

#include "e2e_support.h"

using namespace e2e;

namespace {

// The record is 8 bytes for the code and a 0, a data area of 1500 bytes at offsets 8 to 1507, then
// the words 1516 and 0: 8 + 1500 + 8 = 1516.
constexpr int kRecordLength = 1516;
static_assert(SDK4200_OPERATE_SENT == kRecordLength,
              "an operate request that is sent returns its record's size");

int32_t word(const sim::Bytes& body, size_t offset) { return sim::get32(body.data() + offset); }

// The record every request with a payload carries: its own code, 0, the
// parameters at the start of the data area, 1516, 0, everything else 0.
void expectRequestRecord(const sim::Packet& p, int32_t code, const std::vector<int32_t>& data) {
  ASSERT_TRUE(p.magicOk);
  EXPECT_EQ(code, p.type);
  EXPECT_EQ(0, p.value);
  EXPECT_EQ(kRecordLength, p.length);
  EXPECT_EQ(0, p.reserved);
  // Stops here on a short body, because the reads below go up to byte 1515 without a bounds check.
  // An ASSERT leaves only this helper, not the calling test.
  ASSERT_EQ(static_cast<size_t>(kRecordLength), p.body.size());
  EXPECT_EQ(code, word(p.body, 0));
  EXPECT_EQ(0, word(p.body, 4));
  EXPECT_EQ(kRecordLength, word(p.body, 1508));
  EXPECT_EQ(0, word(p.body, 1512));
  for (size_t i = 0; i < data.size(); ++i) EXPECT_EQ(data[i], word(p.body, 8 + 4 * i)) << "data word " << i;
  // Starts behind the given words, at byte 28 for five of them, and stops at the first stray byte,
  // so a wrong record gives one failure instead of hundreds.
  for (size_t i = 8 + 4 * data.size(); i < 1508; ++i) {
    if (p.body[i] != 0) {
      ADD_FAILURE() << "byte " << i << " of the record is " << int(p.body[i]);
      break;
    }
  }
}

// One request held as a call without arguments, so that the same table can run with the link up,
// down and before init, each test expecting its own result.
struct OperateCase {
  const char* name;
  int32_t code;
  std::function<int()> call;
  std::vector<int32_t> words;  // OperateParams words 0..4
};

// The arguments differ from each other so that swapped words show: place(7, 8, 9) puts the third
// argument in word 1 and the second in word 4, while place_gx204 puts the second in word 1 and the
// third in word 3.
std::vector<OperateCase> operateCases() {
  return {
      {"place", 0x0305, [] { return vexa_pax4200_client_operate_place(7, 8, 9); }, {7, 9, 0, 0, 8}},
      {"remove", 0x0306, [] { return vexa_pax4200_client_operate_remove(7, 8, 9); }, {7, 9, 0, 0, 8}},
      {"place_gx204",
       0x0307,
       [] { return vexa_pax4200_client_operate_place_gx204(7, 8, 9); },
       {7, 8, 0, 9, 0}},
      {"bypass", 0x0308, [] { return vexa_pax4200_client_operate_bypass(7, 8, 9); }, {7, 0, 8, 0, 9}},
      {"bypass_gx204",
       0x0309,
       [] { return vexa_pax4200_client_operate_bypass_gx204(1, 2, 3, 4); },
       {1, 2, 3, 4, 0}},
      {"negative",
       0x0305,
       [] { return vexa_pax4200_client_operate_place(-1, INT32_MIN, INT32_MAX); },
       {-1, INT32_MAX, 0, 0, INT32_MIN}},
  };
}

}  // namespace

TEST_F(LinkTest, PlaceSendsTheDocumentedBytes) {
  connectLink();
  ASSERT_EQ(kRecordLength, vexa_pax4200_client_operate_place(7, 8, 9));
  ASSERT_TRUE(platform.waitForType(0x0305, 1, kWaitMs));
  sim::Bytes raw = platform.received().back().raw;
  // The return value counts the record alone; on the wire a 17-byte header precedes it, 1533 bytes
  // in all.
  ASSERT_EQ(17u + kRecordLength, raw.size());
  // Numbers go low byte first: 0x0305 as 05 03, and the length 1516 = 0x05EC as EC 05.
  const uint8_t head[] = {0xAB, 0xCD, 0xEF, 0xAB, 0x05, 0x03, 0, 0, 0, 0, 0, 0, 0xEC, 0x05, 0, 0, 0};
  const uint8_t start[] = {5, 3, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 9, 0,
                           0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0};
  EXPECT_EQ(sim::Bytes(head, head + 17), sim::Bytes(raw.begin(), raw.begin() + 17));
  EXPECT_EQ(sim::Bytes(start, start + 28), sim::Bytes(raw.begin() + 17, raw.begin() + 45));
  EXPECT_EQ((sim::Bytes{0xEC, 0x05, 0, 0}), sim::Bytes(raw.begin() + 17 + 1508, raw.begin() + 17 + 1512));
}

TEST_F(LinkTest, EachOperateExportFillsItsWords) {
  connectLink();
  for (const OperateCase& c : operateCases()) {
    SCOPED_TRACE(c.name);
    // Cases can share a code (place and negative both use 0x0305), so the earlier packet must be
    // gone before the count and got[0] are checked.
    platform.clearReceived();
    ASSERT_EQ(kRecordLength, c.call());
    ASSERT_TRUE(platform.waitForPackets(1, kWaitMs));
    std::vector<sim::Packet> got = platform.received();
    ASSERT_EQ(1u, got.size()) << "one packet per request";
    expectRequestRecord(got[0], c.code, c.words);
  }
}

TEST_F(LinkTest, ListAreaAndFormRequestsSendTheirPackets) {
  connectLink();
  ASSERT_EQ(1, vexa_pax4200_client_get_machinelist());
  ASSERT_TRUE(platform.waitForPackets(1, kWaitMs));
  const sim::Bytes bare = {0xAB, 0xCD, 0xEF, 0xAB, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(bare, platform.received()[0].raw);

  platform.clearReceived();
  ASSERT_EQ(1, vexa_pax4200_client_get_machine_areainfo(-5));
  ASSERT_EQ(1, vexa_pax4200_client_set_export_type(2));
  ASSERT_TRUE(platform.waitForPackets(2, kWaitMs));
  std::vector<sim::Packet> got = platform.received();
  expectRequestRecord(got[0], 0x0401, {-5});
  expectRequestRecord(got[1], 0x0500, {2});
}

TEST_F(LinkTest, ExportTypeOutOfRangeIsRefusedAndSendsNothing) {
  connectLink();
  // 0 and 3 lie just outside the accepted 1 and 2; 0x10001 would pass as 1 if it were cut to 16
  // bits before the check.
  for (int bad : {0, 3, -1, 0x10001}) EXPECT_EQ(0, vexa_pax4200_client_set_export_type(bad)) << bad;
  ASSERT_EQ(1, vexa_pax4200_client_get_machinelist());  // a marker after the refused calls
  // The stream keeps its order, so once the marker is in, a packet from a refused call would
  // already be counted.
  ASSERT_TRUE(platform.waitForType(0x0400, 1, kWaitMs));
  EXPECT_EQ(1u, platform.received().size());
  EXPECT_EQ(1, vexa_pax4200_client_disconnect());
  // Read without a wait, so the disconnected message must have been delivered by the time
  // disconnect returns.
  EXPECT_EQ(kDisconnectedJson, capture.messages().back().text) << "the form is still JSON";
}

TEST_F(LinkTest, RequestsWhileTheLinkIsDown) {
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  // Operate calls report the missing link with -1, whereas the list and area requests below return
  // 1 although nothing is sent.
  for (const OperateCase& c : operateCases()) EXPECT_EQ(-1, c.call()) << c.name << " before any connect";
  EXPECT_EQ(1, vexa_pax4200_client_get_machinelist());
  EXPECT_EQ(1, vexa_pax4200_client_get_machine_areainfo(3));
  ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
  ASSERT_TRUE(platform.waitForClient(kWaitMs));
  ASSERT_EQ(1, vexa_pax4200_client_disconnect());
  for (const OperateCase& c : operateCases()) EXPECT_EQ(-1, c.call()) << c.name << " after a disconnect";
  EXPECT_EQ(1, vexa_pax4200_client_set_export_type(2)) << "the form is stored while down";
  sleepMs(100);
  EXPECT_EQ(0u, platform.received().size()) << "nothing was sent";
}

TEST(Requests, AllReturnZeroBeforeInit) {
  for (const OperateCase& c : operateCases()) EXPECT_EQ(0, c.call()) << c.name;
  EXPECT_EQ(0, vexa_pax4200_client_get_machinelist());
  EXPECT_EQ(0, vexa_pax4200_client_get_machine_areainfo(1));
  // 1 is a valid form, so this 0 comes from the missing init and not from the range check.
  EXPECT_EQ(0, vexa_pax4200_client_set_export_type(1));
}

#if defined(__linux__)
namespace {

// The library's end of the link: this process's TCP socket whose peer is the platform's port.
int librarySocketTo(uint16_t port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Descriptors that are no connected socket fail getpeername. The platform runs in this process
    // too, but its accepted socket has the library's own port as peer, so only the library's end
    // matches.
    if (fd > 2 && getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      found = fd;
  }
  closedir(dir);
  return found;
}

}  // namespace

// On a slow path a request written while the one before is unacknowledged
// would otherwise wait a round trip (measured: 337 ms against 225 ms at the
// median over a 200 ms path).
TEST_F(LinkTest, RequestsAreNotHeldForTheAcknowledgementOfThePacketBefore) {
  connectLink();
  int fd = librarySocketTo(platform.port());
  ASSERT_GE(fd, 0) << "no socket connected to the platform";
  int on = 0;
  socklen_t len = sizeof on;
  ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len));
  EXPECT_NE(0, on);
}
#endif
