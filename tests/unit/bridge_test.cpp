// The bridge's parts that decide what is kept and what a command does: the
// outbox's numbering and cap, the commands' arguments and results, and the
// readers of the library's texts and of JSON.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bridge_log.h"
#include "commands.h"
#include "json.h"
#include "library_message.h"
#include "outbox.h"

namespace {

using namespace bridge;

// Each test works on a database file named after itself. The file outlives the Outbox object, so a
// test can close the box, open it again and see what was kept.
class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "bridge_outbox_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
    // A file left by a run that did not reach TearDown would carry its numbering over, and the
    // tests that expect seq 1 or 101 would fail.
    removeFiles();
  }
  void TearDown() override { removeFiles(); }
  void removeFiles() {
    // The empty suffix stands for the database itself; the other two are the files SQLite keeps
    // beside it in write-ahead mode and must go with it. Removing a missing file just fails, and
    // the result is ignored.
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
  }
  // Numbering starts at 1, so reading after 0 starts at the oldest entry. The limit of 1000 is
  // well above the entries held by the tests that use this.
  std::vector<int64_t> seqs(Outbox& box) {
    std::vector<int64_t> out;
    for (const OutboxEntry& e : box.readAfter(0, 1000)) out.push_back(e.seq);
    return out;
  }
  // A missing file counts as 0 bytes, so a log that does not exist yet can be sampled like any
  // other.
  static int64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
  }
  std::string path_;
};

TEST_F(OutboxTest, NumbersOnlyGrowAcrossEmptyingAndReopening) {
  std::string error, firstEpoch, firstId;
  {
    Outbox box;
    ASSERT_TRUE(box.open(path_, 100, false, &error)) << error;
    // The three flags are, in order: an alarm, which the cap does not drop; a retained message;
    // and an append that may wait for room.
    EXPECT_EQ(box.append("t/a", "\"x\":1", true, false, false).seq, 1);
    EXPECT_EQ(box.append("t/b", "", false, true, false).seq, 2);
    std::vector<OutboxEntry> all = box.readAfter(0, 10);
    ASSERT_EQ(all.size(), 2u);
    ASSERT_EQ(box.epoch().size(), 16u);
    // The caller passes bare members without braces, and the outbox puts seq and epoch in front of
    // them. With no members there must be no trailing comma, as the second payload shows.
    EXPECT_EQ(all[0].payload, "{\"seq\":1,\"epoch\":\"" + box.epoch() + "\",\"x\":1}");
    EXPECT_EQ(all[1].payload, "{\"seq\":2,\"epoch\":\"" + box.epoch() + "\"}");
    firstEpoch = box.epoch();
    firstId = box.bridgeId();
    EXPECT_TRUE(all[1].retain);
    // Entry 1 goes and entry 2 stays, so the reopened box shows both that removals reach the file
    // and that the rest survives.
    box.remove({1});
  }
  {
    // The first box ended with its block, so this one opens a file that nobody else holds.
    Outbox box;
    ASSERT_TRUE(box.open(path_, 100, false, &error)) << error;
    EXPECT_EQ(seqs(box), std::vector<int64_t>({2})) << "read back from the file";
    EXPECT_NE(box.epoch(), firstEpoch) << "each open is an epoch of its own";
    EXPECT_EQ(box.bridgeId(), firstId) << "the outbox keeps its id";
    EXPECT_EQ(firstId.size(), 8u);
    EXPECT_EQ(box.append("t/a", "", true, false, false).seq, 3);
    EXPECT_EQ(seqs(box), std::vector<int64_t>({2, 3}));
    // With no entry left, the next number cannot come from the highest one stored. The 4 expected
    // after the next open shows that the last number is kept apart from the entries.
    box.remove({2, 3});
    EXPECT_EQ(box.count(), 0);
  }
  Outbox again;
  ASSERT_TRUE(again.open(path_, 100, false, &error)) << error;
  EXPECT_EQ(again.append("t/a", "", true, false, false).seq, 4) << "an emptied outbox goes on numbering";
}

TEST_F(OutboxTest, AtTheCapTheOldestOthersGoFirstAndNoAlarmIsDropped) {
  std::string error;
  Outbox box;
  ASSERT_TRUE(box.open(path_, 100, false, &error)) << error;
  // The alarms take numbers 1 to 98 and the two statuses 99 and 100, so the box is exactly full
  // and the statuses are its youngest entries.
  for (int i = 0; i < 98; ++i) box.append("t/alarm", "", true, false, false);
  box.append("t/status", "", false, true, false);  // 99
  box.append("t/status", "", false, true, false);  // 100: full
  // This alarm becomes 101 and pushes out 99, the oldest entry that is not an alarm, although
  // alarms 1 to 98 are older. What stays is 1 to 98, 100 and 101, so index 98 holds 100.
  AppendResult r = box.append("t/alarm", "", true, false, false);
  EXPECT_EQ(r.dropped, 1);
  EXPECT_EQ(seqs(box).size(), 100u);
  EXPECT_EQ(seqs(box)[98], 100) << "the older status went first";
  // Alarm 102 pushes out status 100, the last entry that could be dropped.
  r = box.append("t/alarm", "", true, false, false);
  EXPECT_EQ(r.dropped, 1);
  // Only alarms now: a new status is not kept; an alarm that may not wait
  // is kept beyond the cap.
  r = box.append("t/status", "", false, true, false);
  // A seq of 0 tells the caller that the entry was not kept.
  EXPECT_EQ(r.seq, 0);
  r = box.append("t/alarm", "", true, false, false);
  EXPECT_GT(r.seq, 0);
  EXPECT_EQ(box.count(), 101);
  // The total counts the two statuses pushed out, 99 and 100, and also the new status that was
  // turned away.
  EXPECT_EQ(box.droppedTotal(), 3);
}

// Waiting for room would hold the library, and then the platform's link,
// until the link is judged silent: an alarm that may wait does not wait
// at the cap, it is kept beyond it.
TEST_F(OutboxTest, AnAlarmIsKeptBeyondTheCapAtOnce) {
  std::string error;
  Outbox box;
  ASSERT_TRUE(box.open(path_, 100, false, &error)) << error;
  // Only alarms fill the box, so nothing can be dropped to make room for the next one.
  for (int i = 0; i < 100; ++i) box.append("t/alarm", "", true, false, false);
  const auto start = std::chrono::steady_clock::now();
  // The last flag allows waiting here, unlike in the cap test above, so a return without delay is
  // a result of the box and not of the caller's choice.
  AppendResult r = box.append("t/alarm", "", true, false, true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "it did not wait for room";
  EXPECT_EQ(r.seq, 101);
  EXPECT_TRUE(r.overCap);
  EXPECT_EQ(box.count(), 101);
  // An entry kept beyond the cap is not a lost one; the caller learns of it from overCap.
  EXPECT_EQ(box.lostTotal(), 0);
}

// The publisher's pattern at a high rate: an entry committed at a time,
// removed a hundred at a time. The write-ahead log must stay bounded, not
// grow with every entry ever written.
TEST_F(OutboxTest, TheWriteAheadLogStaysBounded) {
  std::string error;
  Outbox box;
  // The cap is far above the 100 entries held at most at one time, so it plays no part in the
  // result.
  ASSERT_TRUE(box.open(path_, 1000000, false, &error)) << error;
  const std::string members = "\"text\":\"" + std::string(300, 'x') + "\"";
  std::vector<int64_t> done;
  int64_t largest = 0;
  for (int i = 0; i < 30000; ++i) {
    // Collecting the numbers and removing them in one call gives one removal for every 100
    // appends. Since 30000 is a multiple of 100, nothing is left over at the end.
    done.push_back(box.append("t/alarm", members, true, false, false).seq);
    if (done.size() == 100) {
      box.remove(done);
      done.clear();
    }
    // The size is sampled after every 1000th append, 30 times in all, and the largest is kept
    // because a log that shrank again would hide an earlier peak.
    if (i % 1000 == 999) largest = std::max<int64_t>(largest, fileSize(path_ + "-wal"));
  }
  // The file may pass the limit by less than a quarter.
  EXPECT_LT(largest, Outbox::kWalLimitBytes * 5 / 4) << "bytes of write-ahead log";
}

// The library's daily logs in the bridge's folder: those older than the
// setting go, dated by their names; nothing else in the folder is touched.
TEST(BridgeDailyLogs, OnlyDailyLogsPastTheirDaysAreRemoved) {
  // The closing slash matters, since file names are appended to this text directly.
  const std::string dir = ::testing::TempDir() + "bridge_daily_logs/";
  ::mkdir(dir.c_str(), 0755);
  // The flag says whether the file must still exist after the clean-up.
  const std::vector<std::pair<std::string, bool>> files = {
      {"PAX4200SDK20261226.log", true},
      {"PAX4200SDK20261220.log", true},  // today, 6 days before
      {"PAX4200SDK20261219.log", false},
      {"PAX4200SDK20251231.log", false},  // 7 days and a year before
      {"PAX4200SDK2026122.log", true},
      {"PAX4200SDK20261219.txt", true},  // not daily logs
      {"outbox.db", true},
  };
  for (const auto& f : files) std::fclose(std::fopen((dir + f.first).c_str(), "w"));
  // Today counts as one of the 7 days, so 20261220 is the oldest that stays. 20261219 and 20251231
  // go, which makes 2; a name with a seven-digit date or another extension is left alone.
  EXPECT_EQ(removeOldDailyLogs(dir, 7, 20261226), 2);
  for (const auto& f : files) {
    struct stat st {};
    EXPECT_EQ(::stat((dir + f.first).c_str(), &st) == 0, f.second) << f.first;
    std::remove((dir + f.first).c_str());
  }
  // A folder that does not exist is no error, just nothing removed.
  EXPECT_EQ(removeOldDailyLogs(dir + "missing/", 7, 20261226), 0);
}

// Static members let the captureless lambdas in fakeExports reach the log and the chosen result
// without an object.
struct Calls {
  static std::vector<std::string> log;
  static int result;
  static int op3(const char* name, int a, int b, int c) {
    log.push_back(std::string(name) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                  std::to_string(c));
    return result;
  }
};
std::vector<std::string> Calls::log;
int Calls::result = 1516;

// The four-argument export logs just its first three values; multiplying d by 0 uses it without
// changing the result. The last two turn the chosen result into 1 or 0, so 1516 comes back from
// them as 1 and -1 as 0.
CommandExports fakeExports() {
  return {[](int a, int b, int c) { return Calls::op3("place", a, b, c); },
          [](int a, int b, int c) { return Calls::op3("remove", a, b, c); },
          [](int a, int b, int c) { return Calls::op3("bypass", a, b, c); },
          [](int a, int b, int c) { return Calls::op3("place_gx204", a, b, c); },
          [](int a, int b, int c, int d) { return Calls::op3("bypass_gx204", a, b, c) + 0 * d; },
          [] { return Calls::op3("machinelist", 0, 0, 0) > 0 ? 1 : 0; },
          [](int m) { return Calls::op3("areainfo", m, 0, 0) > 0 ? 1 : 0; }};
}

// Each case sends one body through a new runner and checks two things: what the reply says and
// whether the export was reached. Bad input must be turned away before any export is called.
TEST(BridgeCommands, ArgumentsResultsAndReasons) {
  struct Case {
    const char* name;
    const char* body;
    bool platformUp;
    int exportResult;
    const char* call;  // "" when the export must not be called
    const char* result;
  };
  // 128 characters is the longest id accepted. Both bodies need names of their own because the
  // cases keep only pointers into them.
  const std::string idTooLong = R"({"id":")" + std::string(129, 'x') + R"(","machine":1,"area":1,"user":1})";
  const std::string idLongest = R"({"id":")" + std::string(128, 'x') + R"(","machine":1,"area":1,"user":1})";
  // The id is echoed when it is usable, even if other arguments are bad, and is null when it is
  // absent, too long, given twice or lost in unreadable JSON. "link down" has two sources:
  // platformUp is false, and the export is not called, or the export itself returns -1.
  const Case cases[] = {
      {"place", R"({"id":"p","machine":1,"area":2,"user":7})", true, 1516, "place 1 2 7",
       R"("id":"p","command":"place","result":"sent","code":1516)"},
      {"bypass", R"({"args":[3,5,true]})", true, 1516, "bypass 3 5 1",
       R"("id":null,"command":"bypass","result":"sent","code":1516)"},
      {"remove", R"({"id":4,"machine":1,"area":2,"user":7})", true, -1, "remove 1 2 7",
       R"("id":4,"command":"remove","result":"link down","reason":"the platform link is down","code":-1)"},
      {"machinelist", "", false, 1, "", R"("id":null,"command":"machinelist","result":"link down")"},
      {"areainfo", R"({"machine":3})", true, 1, "areainfo 3 0 0",
       R"("id":null,"command":"areainfo","result":"sent","code":1)"},
      {"place", R"({"id":"x","machine":1,"area":2})", true, 1516, "",
       R"("id":"x","command":"place","result":"bad arguments","reason":"missing \"user\"")"},
      {"place", R"({"id":"x","args":[1,2]})", true, 1516, "", R"("result":"bad arguments")"},
      {"place", R"({"id":"x","machine":1,"area":2,"user":1.5})", true, 1516, "",
       R"("result":"bad arguments")"},
      {"place", R"({"id":[1],"machine":1,"area":2,"user":1})", true, 1516, "", R"("result":"bad arguments")"},
      {"place", R"({"machine":1,"area":2,"user":7,"args":[1,2,7]})", true, 1516, "",
       R"("result":"bad arguments")"},
      {"place", R"({"machine":1,)", true, 1516, "", R"("id":null,"command":"place","result":"bad json")"},
      {"place", "\"place\"", true, 1516, "",
       R"("result":"bad json","reason":"the body must be a JSON object")"},
      {"place", "{\"machine\":\"\xff\"}", true, 1516, "", R"("result":"bad json","reason":"not UTF-8")"},
      // Booleans only where documented (on), a key once, an id of a bounded size.
      {"place", R"({"machine":true,"area":true,"user":false})", true, 1516, "",
       R"("result":"bad arguments","reason":"\"machine\" must be a 32-bit whole number")"},
      {"place", R"({"args":[1,true,7]})", true, 1516, "", R"("result":"bad arguments")"},
      {"bypass_gx204", R"({"machine":3,"area":1,"zone":5,"on":false})", true, 1516, "bypass_gx204 3 1 5",
       R"("result":"sent")"},
      {"place", R"({"id":"a","machine":1,"machine":2,"area":1,"user":1})", true, 1516, "",
       R"("id":"a","command":"place","result":"bad arguments","reason":"duplicate key \"machine\"")"},
      {"place", R"({"id":"a","id":"b","machine":1,"area":1,"user":1})", true, 1516, "",
       R"("id":null,"command":"place","result":"bad arguments","reason":"duplicate key \"id\"")"},
      {"place", idTooLong.c_str(), true, 1516, "",
       R"("id":null,"command":"place","result":"bad arguments","reason":"\"id\" is longer than 128)"},
      {"place", idLongest.c_str(), true, 1516, "place 1 1 1", R"("result":"sent")"},
      {"arm", "{}", true, 1516, "",
       R"("id":null,"command":"arm","result":"bad command","reason":"unknown command")"},
  };
  for (const Case& c : cases) {
    // The log is shared by all cases, so a call left from the one before would be counted here.
    Calls::log.clear();
    Calls::result = c.exportResult;
    CommandRunner runner(fakeExports());
    std::string got = runner.run(c.name, c.body, c.platformUp, 0);
    // The expected text is only a part of the reply, so a case can leave out the members it does
    // not care about.
    EXPECT_NE(got.find(c.result), std::string::npos) << c.body << " -> " << got;
    if (*c.call) {
      ASSERT_EQ(Calls::log.size(), 1u) << c.body;
      EXPECT_EQ(Calls::log[0], c.call);
    } else {
      EXPECT_TRUE(Calls::log.empty()) << c.body;
    }
  }
}

TEST(BridgeJson, RejectsWhatIsNotStrictJson) {
  // 65 arrays inside each other are one valid value, refused for depth alone.
  std::string deep(65, '[');
  deep += std::string(65, ']');
  // In order: a trailing comma, text after the value, a lone high surrogate, a pair in the wrong
  // order, a raw tab in a string, a leading zero, an overlong UTF-8 form, a surrogate written as
  // UTF-8, too deep nesting and no text.
  for (const std::string& bad :
       {std::string("{\"a\":1,}"), std::string("[1] 2"), std::string("\"\\ud800\""),
        std::string("\"\\udc00\\ud800\""), std::string("\"a\tb\""), std::string("01"),
        std::string("\"\xc0\xaf\""), std::string("\"\xed\xa0\x80\""), deep, std::string("")}) {
    tools::JsonValue v;
    std::string error;
    EXPECT_FALSE(tools::parseJson(bad, &v, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
  tools::JsonValue v;
  std::string error;
  ASSERT_TRUE(tools::parseJson(R"({"s":"a\"\\\u00e9\ud83d\ude00\n","n":-1.5e3,"l":[true,null]})", &v, &error))
      << error;
  EXPECT_EQ(v.find("s")->text, "a\"\\\xc3\xa9\xf0\x9f\x98\x80\n");
  // Writing keeps the order of members and the number's own spelling, -1.5e3 and not -1500.
  // Characters outside ASCII go out as they are, not as escapes.
  EXPECT_EQ(tools::writeJson(v), R"({"s":"a\"\\é😀\n","n":-1.5e3,"l":[true,null]})");
}

TEST(BridgeLibraryMessage, ReadsBothFormsWithTheirTextsInUtf8) {
  // 盗警 in GBK.
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Response><message>alarm</message><commtype>1</commtype>"
      "<connect>1</connect><ip>10.0.0.1</ip><port>7000</port><cidtype>\xb5\xc1\xbe\xaf</cidtype>"
      "<cidmemo>a&amp;b</cidmemo></Response>";
  // The XML declares utf-8 although cidtype holds GBK bytes, so the reader cannot go by the
  // declaration. In the fields, commtype, connect and port become numbers, while ip stays text.
  LibraryMessage m = readLibraryMessage(xml.data(), static_cast<int>(xml.size()));
  ASSERT_EQ(m.kind, MessageKind::Alarm) << m.error;
  EXPECT_EQ(
      tools::writeJson(m.fields),
      R"({"message":"alarm","commtype":1,"connect":1,"ip":"10.0.0.1","port":7000,"cidtype":"盗警","cidmemo":"a&b"})");

  const std::string json =
      "{\"message\":\"machine\",\"commtype\":1,\"connect\":1,\"ip\":\"a/b+#\",\"port\":7}";
  m = readLibraryMessage(json.data(), static_cast<int>(json.size()));
  ASSERT_EQ(m.kind, MessageKind::Machine);
  // Slash, plus and hash have a meaning in MQTT topics, so a text used as one level must not
  // contain them. Each becomes an underscore.
  EXPECT_EQ(topicLevel(m.fields.find("ip")->text), "a_b__");
  // Replacement goes by byte: the three bytes of the one character become three underscores. The
  // literal is split after \x7f because the digit 1 would otherwise be read as part of the escape.
  EXPECT_EQ(topicLevel("10.0.\x7f"
                       "1 x\xe4\xb8\x80:7"),
            "10.0._1_x___:7")
      << "only a safe alphabet is kept";
  // An empty text still yields a level that is not empty.
  EXPECT_EQ(topicLevel(""), "_");

  // The bare quote inside ip breaks the JSON, yet the message name is still found and reported in
  // answerName.
  const std::string broken = "{\"message\":\"alarm\",\"ip\":\"x\"y\"}";
  m = readLibraryMessage(broken.data(), static_cast<int>(broken.size()));
  EXPECT_EQ(m.kind, MessageKind::Unreadable);
  EXPECT_EQ(m.answerName, "alarm");

  const std::string answer =
      "<?xml version=\"1.0\"?><Response><message>areainfo</message><area><a>1</a></area></Response>";
  m = readLibraryMessage(answer.data(), static_cast<int>(answer.size()));
  EXPECT_EQ(m.kind, MessageKind::Answer);
  EXPECT_EQ(m.answerName, "areainfo");
}

}  // namespace
