// The site state: what the alarm entries' flags say about an area's
// arming, which events open and close alarms, and that the state read back
// from the file is the state that was kept.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "outbox.h"
#include "site_state.h"

namespace {

using namespace bridge;

LibraryMessage alarm(int flag, int trig, const std::string& code, int area, int zone,
                     const std::string& ip = "192.168.1.20") {
  std::string text =
      "{\"message\":\"alarm\",\"commtype\":1,\"connect\":1,\"ip\":\"" + ip +
      "\",\"port\":7000,\"eventflag\":" + std::to_string(flag) + ",\"eventtriger\":" + std::to_string(trig) +
      ",\"cidcode\":\"" + code +
      "\",\"cidlevel\":2,\"cidtype\":\"t\",\"cidmemo\":\"m\",\"partcode\":" + std::to_string(area) +
      ",\"guardcode\":" + std::to_string(zone) + "}";
  return readLibraryMessage(text.data(), static_cast<int>(text.size()));
}

LibraryMessage machine(int status) {
  std::string text =
      "{\"message\":\"machine\",\"commtype\":1,\"connect\":1,\"ip\":\"192.168.1.20\",\"port\":7000,"
      "\"status\":" +
      std::to_string(status) + "}";
  return readLibraryMessage(text.data(), static_cast<int>(text.size()));
}

TEST(BridgeSiteState, ArmingFromTheFlagsOfOpenCloseCodes) {
  struct Case {
    int flag, trig;
    const char* code;
    bool says;
    Arming arming;
  };
  const Case cases[] = {
      {1, 0, "401", true, Arming::Armed},      // closing
      {1, 1, "401", true, Arming::Disarmed},   // opening
      {1, 0, "407", true, Arming::Armed},      // remote
      {1, 0, "441", true, Arming::ArmedStay},  // stay
      {1, 1, "441", true, Arming::Disarmed},   //
      {0, 1, "401", true, Arming::Unknown},    // an arming code, but not an open/close report
      {0, 0, "403", true, Arming::Unknown},    //
      {1, 0, "456", true, Arming::Unknown},    // kinds 2 and 4 give the same flags
      {1, 1, "464", false, Arming::Unknown},   // not an arming code
      {0, 1, "130", false, Arming::Unknown},   // an alarm
      {1, 0, "40A", false, Arming::Unknown},   // hexadecimal, beyond 409
      {1, 0, "4", false, Arming::Unknown},     // not a code
  };
  for (const Case& c : cases) {
    Arming got = Arming::Unknown;
    EXPECT_EQ(armingOf(c.code, c.flag, c.trig, &got), c.says) << c.code << " " << c.flag << c.trig;
    if (c.says) {
      EXPECT_EQ(got, c.arming) << c.code << " " << c.flag << c.trig;
    }
  }
  EXPECT_EQ(entryKind(1, 1, "465"), EntryKind::OpenOrClose);
  EXPECT_EQ(entryKind(0, 0, "130"), EntryKind::Restore);
}

class SiteStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = ::testing::TempDir() + "bridge_site_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db";
    removeFiles();
  }
  void TearDown() override { removeFiles(); }
  void removeFiles() {
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + suffix).c_str());
  }
  void open(Outbox& box, SiteState& site) {
    std::string error;
    ASSERT_TRUE(box.open(path_, 1000, false, &error)) << error;
    ASSERT_TRUE(
        site.open([&box](const std::function<bool(sqlite3*)>& fn) { return box.withDatabase(fn); }, &error))
        << error;
  }
  static std::string docs(const std::vector<Publication>& ps) {
    std::string all;
    for (const Publication& p : ps) all += p.topic + " " + p.members + "\n";
    return all;
  }
  std::string path_;
};

TEST_F(SiteStateTest, OpenAlarmsCloseOnRestoreOrDisarmAndTheStateSurvivesAReopen) {
  std::string before;
  {
    Outbox box;
    SiteState site;
    open(box, site);
    site.apply(machine(1), 1000);
    site.apply(alarm(1, 0, "401", 1, 7), 2000);  // area 1 armed by user 7
    site.apply(alarm(0, 1, "130", 1, 3), 3000);  // zone 3 alarm
    site.apply(alarm(0, 1, "137", 1, 4), 3100);  // zone 4 alarm
    site.apply(alarm(0, 0, "130", 1, 3), 3200);  // zone 3 restored
    site.apply(alarm(0, 1, "301", 2, 5), 3300);  // a trouble: not an alarm
    EXPECT_EQ(site.openAlarms(), 1);
    std::string state = docs(site.takeChanged("s"));
    EXPECT_NE(state.find("s/state/area/192.168.1.20/7000/1 "), std::string::npos) << state;
    EXPECT_NE(state.find("\"arming\":\"armed\""), std::string::npos) << state;
    EXPECT_NE(state.find("\"arming_user\":7"), std::string::npos) << state;
    EXPECT_NE(state.find("s/state/zone/192.168.1.20/7000/1/4 "), std::string::npos) << state;
    EXPECT_EQ(state.find("s/state/zone/192.168.1.20/7000/1/7 "), std::string::npos)
        << "the zone of an open/close report is its user";
    EXPECT_NE(state.find("\"status\":\"online\""), std::string::npos) << state;
    EXPECT_TRUE(site.takeChanged("s").empty()) << "nothing changed since";
    site.apply(machine(0), 4000);
    EXPECT_EQ(docs(site.takeChanged("s")).find("/area/"), std::string::npos)
        << "a status touches the machine only";
    site.markAllChanged();
    before = docs(site.takeChanged("s"));
    // A copy of the file as a kill would leave it: the messages since the
    // last compaction only in the journal.
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream in(path_ + suffix, std::ios::binary);
      std::ofstream out(path_ + ".killed" + suffix, std::ios::binary);
      out << in.rdbuf();
    }
  }
  {
    Outbox box;
    SiteState site;
    std::string error;
    ASSERT_TRUE(box.open(path_ + ".killed", 1000, false, &error)) << error;
    ASSERT_TRUE(
        site.open([&box](const std::function<bool(sqlite3*)>& fn) { return box.withDatabase(fn); }, &error))
        << error;
    EXPECT_EQ(docs(site.takeChanged("s")), before) << "the journal replayed gives the same state";
  }
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path_ + ".killed" + suffix).c_str());
  {
    Outbox box;
    SiteState site;
    open(box, site);
    std::string after = docs(site.takeChanged("s"));
    EXPECT_EQ(after, before) << "the state read back is the state kept";
    site.apply(alarm(1, 1, "401", 1, 2), 5000);  // disarmed: its open alarm closes
    EXPECT_EQ(site.openAlarms(), 0);
    std::string state = docs(site.takeChanged("s"));
    EXPECT_NE(state.find("\"arming\":\"disarmed\""), std::string::npos) << state;
    EXPECT_NE(state.find("s/state/zone/192.168.1.20/7000/1/4 "), std::string::npos)
        << "the zone's alarm is gone";
  }
  Outbox box;
  SiteState site;
  open(box, site);
  EXPECT_EQ(site.openAlarms(), 0) << "the closed alarm is gone from the file too";
}

TEST_F(SiteStateTest, EachPlatformsStateIsKeptApartInTheOneFile) {
  // Two platforms and the tables of a bridge without names, in one file.
  struct Sites {
    Outbox box;
    SiteState north{"north"}, south{"south"}, unnamed;
  };
  auto openAll = [this](Sites& s) {
    std::string error;
    ASSERT_TRUE(s.box.open(path_, 1000, false, &error)) << error;
    for (SiteState* site : {&s.north, &s.south, &s.unnamed})
      ASSERT_TRUE(site->open([&s](const std::function<bool(sqlite3*)>& fn) { return s.box.withDatabase(fn); },
                             &error))
          << error;
  };
  {
    Sites s;
    openAll(s);
    // One machine (the simulator's first) on both platforms, an alarm open on one.
    s.north.apply(alarm(0, 1, "130", 1, 3), 1000);
    s.south.apply(machine(1), 1000);
    EXPECT_EQ(s.north.openAlarms(), 1);
    EXPECT_EQ(s.south.openAlarms(), 0);
    s.south.compact();  // one in its rows, the other only in its journal
  }
  Sites s;
  openAll(s);
  EXPECT_EQ(s.north.openAlarms(), 1) << "read back from its own journal";
  EXPECT_EQ(s.south.openAlarms(), 0) << "not the other's alarm";
  EXPECT_NE(docs(s.south.takeChanged("s")).find("\"status\":\"online\""), std::string::npos);
  EXPECT_TRUE(s.unnamed.takeChanged("s").empty()) << "the tables of a bridge without names hold neither";
}

}  // namespace
