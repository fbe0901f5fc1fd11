#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "log/log_file.h"

namespace fs = std::filesystem;

namespace {

plat::LocalTime g_now;
void fakeClock(plat::LocalTime* out) { *out = g_now; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test writes into a directory of its own, with a clock it sets.
class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    dir_ = fs::temp_directory_path() / ("sdk4200-log-" + std::to_string(seed()) + std::to_string(seed()));
    fs::create_directories(dir_);
    old_ = fs::current_path();
    fs::current_path(dir_);
    g_now = {2024, 3, 7, 9, 5, 1};
    log_.setClockForTesting(fakeClock);
  }
  void TearDown() override {
    log_.closeLogFile();
    fs::current_path(old_);
    fs::remove_all(dir_);
  }

  CLogFile log_;
  fs::path dir_, old_;
};

}  // namespace

TEST_F(LogFileTest, LinesAreDatedLabelledAndEndInCrLf) {
  log_.writeLog(LOG_INFO, "connectServer ok");
  log_.writeLog(LOG_INFO, "sendPacket type  %d, len %d", 773, 1516);
  log_.writeLog(LOG_INFO, "%s", "");
  EXPECT_EQ(
      "[2024-03-07 09:05:01 LEVEL=\xCC\xE1\xCA\xBE] connectServer ok\r\n"
      "[2024-03-07 09:05:01 LEVEL=\xCC\xE1\xCA\xBE] sendPacket type  773, len 1516\r\n"
      "[2024-03-07 09:05:01 LEVEL=\xCC\xE1\xCA\xBE] \r\n",
      slurp("PAX4200SDK20240307.log"));
}

TEST_F(LogFileTest, EachLevelHasItsLabel) {
  const struct {
    int level;
    const char* label;
  } cases[] = {{0, "\xCC\xE1\xCA\xBE"}, {1, "\xBE\xAF\xB8\xE6"}, {2, "\xB4\xED\xCE\xF3"},
               {3, "\xD6\xC2\xC3\xFC"}, {7, "\xCE\xB4\xC3\xF7"}, {-1, "\xCE\xB4\xC3\xF7"}};
  std::string expected;
  for (const auto& c : cases) {
    log_.writeLog(c.level, "x");
    expected += std::string("[2024-03-07 09:05:01 LEVEL=") + c.label + "] x\r\n";
  }
  EXPECT_EQ(expected, slurp("PAX4200SDK20240307.log"));
}

TEST_F(LogFileTest, EachLineCarriesItsOwnTimeWhicheverFieldChanged) {
  const plat::LocalTime times[] = {{2024, 3, 7, 9, 5, 1}, {2024, 3, 7, 9, 5, 1},  {2024, 3, 7, 9, 5, 2},
                                   {2024, 3, 7, 9, 6, 2}, {2024, 3, 7, 10, 6, 2}, {2024, 3, 7, 10, 6, 2},
                                   {2024, 3, 7, 9, 5, 1}};
  std::string expected;
  for (const plat::LocalTime& t : times) {
    g_now = t;
    log_.writeLog(LOG_INFO, "x");
    char header[64];
    std::snprintf(header, sizeof header, "[%04d-%02d-%02d %02d:%02d:%02d LEVEL=\xCC\xE1\xCA\xBE] x\r\n",
                  t.year, t.month, t.day, t.hour, t.minute, t.second);
    expected += header;
  }
  EXPECT_EQ(expected, slurp("PAX4200SDK20240307.log"));
}

TEST_F(LogFileTest, MidnightStartsTheNextDaysFileAndTheLineCarriesItsOwnDate) {
  g_now = {2024, 12, 31, 23, 59, 59};
  log_.writeLog(LOG_INFO, "before");
  g_now = {2025, 1, 1, 0, 0, 0};
  log_.writeLog(LOG_INFO, "after");
  EXPECT_EQ("[2024-12-31 23:59:59 LEVEL=\xCC\xE1\xCA\xBE] before\r\n", slurp("PAX4200SDK20241231.log"));
  EXPECT_EQ("[2025-01-01 00:00:00 LEVEL=\xCC\xE1\xCA\xBE] after\r\n", slurp("PAX4200SDK20250101.log"));
}

TEST_F(LogFileTest, ExistingFileOfTheDayIsAppendedTo) {
  { std::ofstream("PAX4200SDK20240307.log", std::ios::binary) << "earlier\r\n"; }
  log_.writeLog(LOG_INFO, "later");
  EXPECT_EQ("earlier\r\n[2024-03-07 09:05:01 LEVEL=\xCC\xE1\xCA\xBE] later\r\n",
            slurp("PAX4200SDK20240307.log"));
}

TEST_F(LogFileTest, LongMessageIsCutAt4095Bytes) {
  std::string big(5000, 'm');
  log_.writeLog(LOG_INFO, "%s", big.c_str());
  std::string line = slurp("PAX4200SDK20240307.log");
  std::string head = "[2024-03-07 09:05:01 LEVEL=\xCC\xE1\xCA\xBE] ";
  EXPECT_EQ(head + std::string(4095, 'm') + "\r\n", line);
}

TEST_F(LogFileTest, FileThatCannotBeOpenedDropsLinesUntilTheNextDay) {
  fs::create_directory("PAX4200SDK20240307.log");  // a directory where the file should be
  log_.writeLog(LOG_INFO, "lost");
  log_.writeLog(LOG_INFO, "lost too");
  g_now.day = 8;
  log_.writeLog(LOG_INFO, "kept");
  EXPECT_EQ("[2024-03-08 09:05:01 LEVEL=\xCC\xE1\xCA\xBE] kept\r\n", slurp("PAX4200SDK20240308.log"));
}
