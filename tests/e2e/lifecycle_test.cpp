// Init, uninit, connect and disconnect through the C interface, the
// connected message, and the log lines of a connect and a send.
#include <chrono>
#include <regex>
#include <thread>

#include "e2e_support.h"

using namespace e2e;

namespace {

uint16_t unusedPort() {
  sim::Platform probe;
  probe.listen("127.0.0.1", 0);
  uint16_t port = probe.port();
  probe.stop();
  return port;
}

}  // namespace

TEST(Lifecycle, ExportsRefuseBeforeInitAndAfterUninit) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(0, vexa_pax4200_client_uninit());
    EXPECT_EQ(0, vexa_pax4200_client_connect("127.0.0.1", 1, 1));
    EXPECT_EQ(0, vexa_pax4200_client_disconnect());
    EXPECT_EQ(0, vexa_pax4200_client_operate_place(1, 2, 3));
    EXPECT_EQ(0, vexa_pax4200_client_get_machinelist());
    EXPECT_EQ(0, vexa_pax4200_client_set_export_type(2));
    EXPECT_EQ(0, vexa_pax4200_client_query_cidinfo());
    ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
    EXPECT_EQ(0, vexa_pax4200_client_init(nullptr, 1)) << "a second init is refused";
    EXPECT_EQ(1, vexa_pax4200_client_disconnect()) << "disconnect while down is done";
    EXPECT_EQ(0, vexa_pax4200_client_query_cidinfo()) << "the query needs a link";
    EXPECT_EQ(1, vexa_pax4200_client_uninit());
  }
  EXPECT_EQ(0u, Capture::instance().count());
}

TEST_F(LinkTest, ConnectDeliversTheConnectedMessageExactlyOnce) {
  connectLink();
  std::vector<Message> m = capture.messages();
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(57, m[0].length);
  EXPECT_EQ(kConnectedJson, m[0].text);
  EXPECT_TRUE(m[0].nulTerminated);
  EXPECT_EQ(0, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 1)) << "already connected";
  EXPECT_EQ(1, platform.connectionsAccepted());
}

TEST_F(LinkTest, ConnectedMessageInXmlAfterTheFormIsChosenWhileDown) {
  connectLink(0, 2);
  std::vector<Message> m = capture.messages();
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(131, m[0].length);
  EXPECT_EQ(kConnectedXml, m[0].text);
}

TEST_F(LinkTest, FormSurvivesUninitAndInit) {
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  ASSERT_EQ(1, vexa_pax4200_client_set_export_type(2));
  ASSERT_EQ(1, vexa_pax4200_client_uninit());
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
  EXPECT_TRUE(capture.waitForText(kConnectedXml, kWaitMs));
}

TEST_F(LinkTest, DisconnectReportsTheEndBeforeItReturns) {
  connectLink();
  EXPECT_EQ(1, vexa_pax4200_client_disconnect());
  std::vector<Message> m = capture.messages();
  ASSERT_EQ(2u, m.size());
  EXPECT_EQ(kDisconnectedJson, m[1].text);
  EXPECT_EQ(57, m[1].length);
  EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
  EXPECT_EQ(1, vexa_pax4200_client_disconnect()) << "a second disconnect changes nothing";
  EXPECT_EQ(2u, capture.count());
}

TEST_F(LinkTest, UninitClosesTheLinkSilently) {
  connectLink();
  EXPECT_EQ(1, vexa_pax4200_client_uninit());
  EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
  EXPECT_EQ(1u, capture.count()) << "no message after the callback is cleared";
}

TEST_F(LinkTest, NullCallbackDeliversNothing) {
  ASSERT_EQ(1, vexa_pax4200_client_init(nullptr, 0));
  ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
  ASSERT_TRUE(platform.waitForClient(kWaitMs));
  EXPECT_EQ(1, vexa_pax4200_client_disconnect());
  EXPECT_EQ(0u, capture.count());
}

TEST(Lifecycle, RefusedConnectFailsPromptlyAndDeliversNothing) {
  uint16_t port = unusedPort();
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(0, vexa_pax4200_client_connect("127.0.0.1", port, 5));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2)) << "a refusal is seen at once, not after the time-out";
  EXPECT_EQ(0u, Capture::instance().count());
  EXPECT_EQ(1, vexa_pax4200_client_uninit());
}

TEST(Lifecycle, BadAddressTextsAreRefusedAndChangeNothing) {
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  const char* bad[] = {nullptr,
                       "",
                       "localhost",
                       "127.0.0",
                       "127.0.0.1.5",
                       "256.0.0.1",
                       "127.0.0.1 ",
                       "1.2.3.x",
                       "0127.000.000.001",
                       "127.0.0.1.0000000000000000",
                       "1111111111111111111111111"};
  for (const char* ip : bad) EXPECT_EQ(0, vexa_pax4200_client_connect(ip, 4200, 1)) << (ip ? ip : "(null)");
  EXPECT_EQ(0u, Capture::instance().count());
  EXPECT_EQ(1, vexa_pax4200_client_uninit());
}

TEST_F(LinkTest, PortCountsByItsLow16Bits) {
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, 0));
  EXPECT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", 0x70000 | platform.port(), 3));
  EXPECT_TRUE(platform.waitForClient(kWaitMs));
}

TEST_F(LinkTest, ConnectAndSendWriteTheirLogLines) {
  enterFreshDirectory();
  std::string name = todaysLogName();
  connectLink();
  ASSERT_EQ(1516, vexa_pax4200_client_operate_place(7, 8, 9));
  ASSERT_EQ(1, vexa_pax4200_client_get_machinelist());  // a bare header: no line
  ASSERT_TRUE(platform.waitForType(0x0400, 1, kWaitMs));
  std::string log = readFile(name);
  const std::string head = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d LEVEL=\xCC\xE1\xCA\xBE\] )";
  std::regex expected(head + "connectServer ok\r\n" + head +
                      R"(connectServer hReadThread  -?\d+, hOutDataThreadHandle -?\d+)" + "\r\n" + head +
                      "sendPacket type  773, len 1516\r\n");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
}
