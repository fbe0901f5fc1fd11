// Platform events through the dispatcher: alarm, machine and operate
// messages, the dictionary and its query, answers, and the log lines.
#include <algorithm>
#include <string>
#include <thread>

#include "e2e_support.h"

using namespace e2e;

namespace {

using sim::kAlarm;
using sim::kCidInfo;
using sim::kMachineStatus;
constexpr int32_t kMachineList = sim::kGetMachineList;
constexpr int32_t kAreaInfo = sim::kGetMachineAreaInfo;

#define PROLOG "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
// "fire" and "smoke detector" in GBK, as a platform sends them.
#define GBK_FIRE "\xBB\xF0\xBE\xAF"
#define GBK_SMOKE "\xD1\xCC\xB8\xD0\xCC\xBD\xB2\xE2\xC6\xF7"

sim::Bytes cidPacket(const std::string& code, int32_t level, const std::string& type,
                     const std::string& memo) {
  return sim::packet(kCidInfo, 0, sim::cidRecord(code, level, type, memo));
}

sim::Bytes alarmPacket(const std::vector<sim::AlarmEntry>& entries, int entryBytes = -1) {
  return sim::packet(kAlarm, 0, sim::alarmPayload(1, 2, "192.168.1.20", 7000, entries, entryBytes));
}

// The fields of an alarm message that vary per entry, in template order.
std::string alarmJsonTail(int flag, int triger, const std::string& code, int level, const std::string& type,
                          const std::string& memo, int part, int guard) {
  return ",\"eventflag\":" + std::to_string(flag) + ",\"eventtriger\":" + std::to_string(triger) +
         ",\"cidcode\":\"" + code + "\",\"cidlevel\":" + std::to_string(level) + ",\"cidtype\":\"" + type +
         "\",\"cidmemo\":\"" + memo + "\",\"partcode\":" + std::to_string(part) +
         ",\"guardcode\":" + std::to_string(guard) + "}";
}

const std::string kAlarmJsonHead =
    "{\"message\":\"alarm\",\"commtype\":2,\"connect\":1,\"ip\":\"192.168.1.20\",\"port\":7000";

// Sends the stream, then a machine status packet as a marker, and returns
// the messages that came before the marker (in either form).
std::vector<Message> deliveredBefore(sim::Platform& platform, Capture& capture, sim::Bytes stream) {
  sim::append(stream, sim::packet(kMachineStatus, 0, sim::machinePayload(0, 0, "marker", 0, 0)));
  size_t before = capture.count();
  size_t markers = capture.countContaining("marker");
  EXPECT_TRUE(platform.send(stream));
  for (int i = 0; i < 1000 && capture.countContaining("marker") == markers; ++i) sleepMs(10);
  std::vector<Message> all = capture.messages();
  EXPECT_TRUE(!all.empty() && all.back().text.find("marker") != std::string::npos) << "no marker";
  if (all.size() <= before) return {};
  return std::vector<Message>(all.begin() + static_cast<long>(before), all.end() - 1);
}

}  // namespace

TEST_F(LinkTest, AlarmCarriesTheDictionaryEntryInBothForms) {
  for (int form : {1, 2}) {
    SCOPED_TRACE(form);
    connectLink(0, form);
    sim::Bytes stream = cidPacket("130", 1, GBK_FIRE, GBK_SMOKE);
    sim::append(stream, alarmPacket({{1, 0x0130, 3, 250}}));
    std::vector<Message> m = deliveredBefore(platform, capture, stream);
    ASSERT_EQ(1u, m.size());
    if (form == 1) {
      EXPECT_EQ(kAlarmJsonHead + alarmJsonTail(0, 1, "130", 1, GBK_FIRE, GBK_SMOKE, 3, 250), m[0].text);
    } else {
      EXPECT_EQ(PROLOG
                "<Response><message>alarm</message><commtype>2</commtype><connect>1</connect>"
                "<ip>192.168.1.20</ip><port>7000</port><eventflag>0</eventflag><eventtriger>1</eventtriger>"
                "<cidcode>130</cidcode><cidlevel>1</cidlevel><cidtype>" GBK_FIRE
                "</cidtype><cidmemo>" GBK_SMOKE
                "</cidmemo><partcode>3</partcode><guardcode>250</guardcode></Response>",
                m[0].text);
    }
    EXPECT_EQ(static_cast<int>(m[0].text.size()), m[0].length);
    EXPECT_TRUE(m[0].nulTerminated);
    ASSERT_EQ(1, vexa_pax4200_client_uninit());
    capture.clear();
  }
}

TEST_F(LinkTest, PlatformTextsAreEscapedAsEachFormNeeds) {
  // Quotes, a backslash, markup, control characters and a GBK character
  // whose trail byte is 0x5C, the backslash: the GBK character passes
  // whole, the rest is escaped, and the memo (13 bytes and 28 quotes) is cut
  // at its 32 bytes before it is escaped.
  const std::string type = "a\"b\\c\x81\x5C<&>";
  const std::string memo = "\"</cidmemo>\x01\r" + std::string(28, '"');
  const std::string ip = "1.2.3.4\"<";
  for (int form : {1, 2}) {
    SCOPED_TRACE(form);
    connectLink(0, form);
    sim::Bytes stream = cidPacket("130", 1, type, memo);
    sim::append(stream, sim::packet(kAlarm, 0, sim::alarmPayload(1, 2, ip, 7000, {{1, 0x0130, 3, 4}})));
    std::vector<Message> m = deliveredBefore(platform, capture, stream);
    ASSERT_EQ(1u, m.size());
    if (form == 1) {
      std::string quotes;
      for (int i = 0; i < 19; ++i) quotes += "\\\"";
      EXPECT_EQ("{\"message\":\"alarm\",\"commtype\":2,\"connect\":1,\"ip\":\"1.2.3.4\\\"<\",\"port\":7000" +
                    alarmJsonTail(0, 1, "130", 1, "a\\\"b\\\\c\x81\x5C<&>",
                                  "\\\"</cidmemo>\\u0001\\r" + quotes, 3, 4),
                m[0].text);
    } else {
      EXPECT_EQ(
          PROLOG
              "<Response><message>alarm</message><commtype>2</commtype><connect>1</connect>"
              "<ip>1.2.3.4\"&lt;</ip><port>7000</port><eventflag>0</eventflag><eventtriger>1</eventtriger>"
              "<cidcode>130</cidcode><cidlevel>1</cidlevel><cidtype>a\"b\\c\x81\x5C&lt;&amp;&gt;</cidtype>"
              "<cidmemo>\"&lt;/cidmemo&gt;?&#13;" +
              std::string(19, '"') + "</cidmemo><partcode>3</partcode><guardcode>4</guardcode></Response>",
          m[0].text);
    }
    EXPECT_EQ(static_cast<int>(m[0].text.size()), m[0].length);
    ASSERT_EQ(1, vexa_pax4200_client_uninit());
    capture.clear();
  }
}

TEST_F(LinkTest, EventFlagsFollowTheKindAndItsExceptionsPerEntry) {
  connectLink();
  struct Case {
    uint8_t kind;
    uint16_t code;
    int flag, triger;
  } cases[] = {
      {1, 0x0130, 0, 1}, {2, 0x0156, 1, 0}, {2, 0x0157, 1, 1}, {3, 0x0130, 0, 0},
      {4, 0x0164, 1, 1}, {4, 0x0165, 1, 1}, {4, 0x0166, 1, 0}, {2, 0x0130, 1, 1},
      {0, 0x0130, 0, 0}, {9, 0x0156, 0, 0}, {1, 0x0156, 0, 1},  // the exceptions of one kind never apply to
                                                                // another
  };
  std::vector<sim::AlarmEntry> entries;
  for (const Case& c : cases) entries.push_back({c.kind, c.code, 0, static_cast<uint8_t>(entries.size())});
  std::vector<Message> m = deliveredBefore(platform, capture, alarmPacket(entries));
  ASSERT_EQ(std::size(cases), m.size());
  for (size_t i = 0; i < m.size(); ++i) {
    const Case& c = cases[i];
    char code[4];
    std::snprintf(code, sizeof code, "%03X", c.code & 0xFFF);
    EXPECT_EQ(kAlarmJsonHead + alarmJsonTail(c.flag, c.triger, code, 0, "", "", 0, static_cast<int>(i)),
              m[i].text)
        << "entry " << i;
  }
}

TEST_F(LinkTest, EntryCountComesFromTheFrameAndStopsAt42) {
  connectLink();
  std::vector<sim::AlarmEntry> entries;
  for (int i = 0; i < 43; ++i) entries.push_back({1, 0x0130, 1, static_cast<uint8_t>(i)});
  struct Case {
    int entryBytes;
    size_t messages;
  } cases[] = {{0, 0}, {5, 0}, {6, 1}, {11, 1}, {12, 2}, {255, 42}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entryBytes);
    std::vector<Message> m = deliveredBefore(platform, capture, alarmPacket(entries, c.entryBytes));
    ASSERT_EQ(c.messages, m.size());
    for (size_t i = 0; i < m.size(); ++i)
      EXPECT_EQ(kAlarmJsonHead + alarmJsonTail(0, 1, "130", 0, "", "", 1, static_cast<int>(i)), m[i].text);
  }
}

TEST_F(LinkTest, UnknownCodesCarryThemselvesAndTopBitsAreIgnored) {
  connectLink();
  sim::Bytes stream = cidPacket("130", 4, "T", "M");
  // 0x1130 names "130"; 0xCDAB names "DAB", which is unknown and must not
  // inherit the previous entry's description.
  sim::append(stream, alarmPacket({{1, 0x1130, 0, 0}, {1, 0xCDAB, 0, 0}, {1, 0x0130, 0, 0}}));
  std::vector<Message> m = deliveredBefore(platform, capture, stream);
  ASSERT_EQ(3u, m.size());
  EXPECT_EQ(kAlarmJsonHead + alarmJsonTail(0, 1, "130", 4, "T", "M", 0, 0), m[0].text);
  EXPECT_EQ(kAlarmJsonHead + alarmJsonTail(0, 1, "DAB", 0, "", "", 0, 0), m[1].text);
  EXPECT_EQ(kAlarmJsonHead + alarmJsonTail(0, 1, "130", 4, "T", "M", 0, 0), m[2].text);
}

TEST_F(LinkTest, MachineStatusPassesNumbersThroughInBothForms) {
  for (int form : {1, 2}) {
    connectLink(0, form);
    sim::Bytes stream =
        sim::packet(kMachineStatus, 0, sim::machinePayload(-1, INT32_MIN, "fe80::1", -7000, INT32_MAX));
    std::vector<Message> m = deliveredBefore(platform, capture, stream);
    ASSERT_EQ(1u, m.size());
    if (form == 1) {
      EXPECT_EQ(
          "{\"message\":\"machine\",\"commtype\":-2147483648,\"connect\":-1,\"ip\":\"fe80::1\",\"port\":-"
          "7000,"
          "\"status\":2147483647}",
          m[0].text);
    } else {
      EXPECT_EQ(PROLOG
                "<Response><message>machine</message><commtype>-2147483648</commtype><connect>-1</connect>"
                "<ip>fe80::1</ip><port>-7000</port><status>2147483647</status></Response>",
                m[0].text);
    }
    ASSERT_EQ(1, vexa_pax4200_client_uninit());
    capture.clear();
  }
}

TEST_F(LinkTest, OperatePacketsFromThePlatformGiveTheUnknownStatus) {
  connectLink();
  sim::Bytes stream;
  for (int32_t type = 0x0305; type <= 0x0309; ++type)
    sim::append(stream, sim::packet(type, 0, sim::Bytes(20, 1)));
  std::vector<Message> m = deliveredBefore(platform, capture, stream);
  ASSERT_EQ(5u, m.size());
  for (const Message& one : m) {
    EXPECT_EQ(kUnknownJson, one.text);
    EXPECT_EQ(54, one.length);
  }
  ASSERT_EQ(1, vexa_pax4200_client_set_export_type(2));
  m = deliveredBefore(platform, capture, sim::packet(0x0307, 0));
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(kUnknownXml, m[0].text);
}

TEST_F(LinkTest, QueryListsTheDictionaryInKeyOrder) {
  connectLink();
  sim::Bytes stream;
  for (const char* code : {"1A0", "130", "110", "10A", "", "ABCDEFGH"})
    sim::append(stream, cidPacket(code, 1, "t", "m"));
  sim::append(stream, cidPacket("130", 2, "replaced", "twice"));
  deliveredBefore(platform, capture, stream);
  capture.clear();
  ASSERT_EQ(1, vexa_pax4200_client_query_cidinfo());
  std::vector<Message> m = capture.messages();
  auto entry = [](const std::string& code, int level, const std::string& type, const std::string& memo) {
    return "{\"message\":\"cidinfo\",\"cidcode\":\"" + code + "\",\"cidlevel\":" + std::to_string(level) +
           ",\"cidtype\":\"" + type + "\",\"cidmemo\":\"" + memo + "\"}";
  };
  std::vector<std::string> expected = {entry("", 1, "t", "m"),    entry("10A", 1, "t", "m"),
                                       entry("110", 1, "t", "m"), entry("130", 2, "replaced", "twice"),
                                       entry("1A0", 1, "t", "m"), entry("ABCDEFGH", 1, "t", "m")};
  ASSERT_EQ(expected.size(), m.size());
  for (size_t i = 0; i < m.size(); ++i) EXPECT_EQ(expected[i], m[i].text);

  ASSERT_EQ(1, vexa_pax4200_client_set_export_type(2));
  capture.clear();
  ASSERT_EQ(1, vexa_pax4200_client_query_cidinfo());
  ASSERT_EQ(6u, capture.count());
  EXPECT_EQ(PROLOG
            "<Response><message>cidinfo</message><cidcode>10A</cidcode><cidlevel>1</cidlevel>"
            "<cidtype>t</cidtype><cidmemo>m</cidmemo></Response>",
            capture.messages()[1].text);
}

TEST_F(LinkTest, AnswersAreDeliveredAsTheyCame) {
  connectLink();
  auto chunk = [](int32_t type, int32_t role, const std::string& text = {}) {
    return sim::packet(type, role, sim::Bytes(text.begin(), text.end()));
  };
  const std::string withNul("ab\0cd", 5);
  sim::Bytes stream;
  sim::append(stream, chunk(kMachineList, 1));
  sim::append(stream, chunk(kMachineList, 3));  // empty answer
  sim::append(stream, chunk(kAreaInfo, 1));
  sim::append(stream, chunk(kAreaInfo, 2, "<areas>"));
  sim::append(stream, chunk(kMachineList, 1));  // the two answers interleave
  sim::append(stream, chunk(kMachineList, 2, withNul));
  sim::append(stream, chunk(kAreaInfo, 7, "ignored role"));
  sim::append(stream, chunk(kAreaInfo, 2, "</areas>"));
  sim::append(stream, chunk(kMachineList, 3));
  sim::append(stream, chunk(kAreaInfo, 3));
  std::vector<Message> m = deliveredBefore(platform, capture, stream);
  ASSERT_EQ(3u, m.size());
  EXPECT_EQ(0, m[0].length);
  EXPECT_TRUE(m[0].nulTerminated);
  EXPECT_EQ(withNul, m[1].text);
  EXPECT_EQ(5, m[1].length);
  EXPECT_EQ("<areas></areas>", m[2].text);
}

// An answer that outgrows 4 MiB is dropped whole, even when later pieces
// would fit again: never a text with its middle missing. One of exactly
// 4 MiB is delivered, and the next answer arrives whole.
TEST_F(LinkTest, AnAnswerLongerThanFourMebibytesIsDroppedWhole) {
  enterFreshDirectory();
  connectLink();
  const size_t kLimit = 4u * 1024 * 1024;
  auto answer = [&](size_t length, bool thenSmallPiece) {
    sim::Bytes stream = sim::packet(kMachineList, 1);
    for (size_t collected = 0; collected < length; collected += 1499) {
      size_t n = std::min<size_t>(1499, length - collected);
      sim::append(stream, sim::packet(kMachineList, 2, sim::Bytes(n, 'a')));
    }
    if (thenSmallPiece) sim::append(stream, sim::packet(kMachineList, 2, sim::Bytes(10, 'c')));
    sim::append(stream, sim::packet(kMachineList, 3));
    return stream;
  };
  // kLimit - 1000 bytes, then 1499 that pass the limit, then 10 that would fit.
  sim::Bytes over = answer(kLimit - 1000, false);
  over.resize(over.size() - sim::kHeaderSize);  // before its end
  sim::append(over, sim::packet(kMachineList, 2, sim::Bytes(1499, 'x')));
  sim::append(over, sim::packet(kMachineList, 2, sim::Bytes(10, 'c')));
  sim::append(over, sim::packet(kMachineList, 3));
  EXPECT_TRUE(deliveredBefore(platform, capture, over).empty()) << "the over-long answer is not delivered";
  EXPECT_NE(std::string::npos,
            readFile(todaysLogName()).find("answer type 400 dropped, longer than 4194304 bytes"));

  std::vector<Message> m = deliveredBefore(platform, capture, answer(kLimit, false));
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(static_cast<int>(kLimit), m[0].length);
  EXPECT_EQ(std::string(kLimit, 'a'), m[0].text);
  EXPECT_TRUE(m[0].nulTerminated);

  m = deliveredBefore(platform, capture, answer(3000, true));
  ASSERT_EQ(1u, m.size());
  EXPECT_EQ(std::string(3000, 'a') + std::string(10, 'c'), m[0].text);
}

TEST_F(LinkTest, EventLinesAreLoggedForEveryTypeButCidAndHeartbeat) {
  enterFreshDirectory();
  connectLink();
  sim::Bytes stream = cidPacket("130", 1, "t", "m");
  sim::append(stream, sim::packet(0x0300, 0));
  sim::append(stream, sim::packet(0x0301, 0));
  sim::append(stream, sim::packet(0x0500, 0));
  sim::append(stream, sim::packet(0x0307, 0));
  std::vector<Message> m = deliveredBefore(platform, capture, stream);
  ASSERT_EQ(1u, m.size()) << "only the operate packet gives a message";
  std::string log = readFile(todaysLogName());
  std::string lines;
  for (size_t at = 0; (at = log.find("rec event type  ", at)) != std::string::npos; ++at)
    lines += log.substr(at, log.find("\r\n", at) - at) + "|";
  EXPECT_EQ(
      "rec event type  301, nLength 1516|rec event type  500, nLength 1516|rec event type  307, nLength 1516|"
      "rec event type  304, nLength 1516|",
      lines);
}

// The host lists the dictionary over and over while the platform replaces
// all of its entries twenty times.
TEST_F(LinkTest, QueryWhileTheDictionaryChanges) {
  connectLink();
  std::atomic<bool> done{false};
  std::thread flood([&] {
    for (int round = 0; round < 20; ++round) {
      sim::Bytes batch;
      for (int i = 0; i < 400; ++i) {
        char code[4];
        std::snprintf(code, sizeof code, "%03X", i);
        sim::append(batch, cidPacket(code, round, "type", "memo"));
      }
      platform.send(batch);
    }
    done.store(true);
  });
  int queries = 0;
  for (int i = 0; i < 5000 && (!done.load() || queries < 10); ++i) {
    ASSERT_EQ(1, vexa_pax4200_client_query_cidinfo());
    ++queries;
  }
  flood.join();
  deliveredBefore(platform, capture, {});
  capture.clear();
  ASSERT_EQ(1, vexa_pax4200_client_query_cidinfo());
  EXPECT_EQ(400u, capture.count());
  EXPECT_EQ(400u, capture.countContaining("\"cidlevel\":19,"));
}
