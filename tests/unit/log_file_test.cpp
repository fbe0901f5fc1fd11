/*
 * Checks the exact bytes the log writer leaves on disk, from header and level label to message and
 * CR LF. Each test works in a fresh temporary directory that it makes the current one, and moves
 * time by assigning g_now, which the fake clock hands to the log. Most steps write a line and
 * compare the whole file with the expected text, often while the log is still open, so a line must
 * have reached the file when writeLog returns. The clock value, current directory and environment
 * variable belong to the whole process, so two of these tests cannot overlap in one process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log_file.h"

namespace fs = std::filesystem;

namespace {

// The clock callback gets only an output pointer, so the time it reports has to live in a global.
// The writer threads of the last test only read it, which is why it has no lock.
plat::LocalTime g_now;

// Sets or, with nullptr, removes an environment variable of this process.
void setEnvironment(const char* name, const char* value) {
#ifdef _WIN32
  // An empty value removes the variable here, while setenv below can store an empty one. The ""
  // case of the directory test therefore equals the unset case on Windows only.
  _putenv_s(name, value ? value : "");
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}
void fakeClock(plat::LocalTime* out) { *out = g_now; }

// Binary mode keeps CR LF as two bytes on every platform. A file that does not exist reads as an
// empty string, so a comparison with expected text fails instead of throwing.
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
    // The order matters: Windows normally refuses to delete an open file or the current directory,
    // so the log is closed and the old directory restored before the tree is removed.
    log_.closeLogFile();
    setEnvironment(CLogFile::kLogDirVariable, nullptr);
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
  // An empty message still yields a full line: header, one space, CR LF.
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
  // Second, minute and hour change one at a time, with repeats between them, and the last entry
  // goes back to the first time. A header reused after comparing only some of the fields would
  // show up here.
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
  // One second changes day, month and year together. Nothing closes the log in between, so the
  // switch to the new file must come from writeLog itself.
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
  // The limit covers the message alone. The header takes 33 bytes and CR LF two, so the line on
  // disk has 33 + 4095 + 2 = 4130 bytes.
  std::string big(5000, 'm');
  log_.writeLog(LOG_INFO, "%s", big.c_str());
  std::string line = slurp("PAX4200SDK20240307.log");
  std::string head = "[2024-03-07 09:05:01 LEVEL=\xCC\xE1\xCA\xBE] ";
  EXPECT_EQ(head + std::string(4095, 'm') + "\r\n", line);
}

TEST_F(LogFileTest, FileThatCannotBeOpenedIsRetriedEveryFewSecondsAndAtTheNextDay) {
  const std::string label = "\xCC\xE1\xCA\xBE";
  fs::create_directory("PAX4200SDK20240307.log");  // a directory where the file should be
  log_.writeLog(LOG_INFO, "lost");
  fs::remove("PAX4200SDK20240307.log");
  // The expected 09:05:06 below holds for a retry time of 5 seconds: the open fails at second 1,
  // is not tried at second 5 although the path is free again, and succeeds at second 6.
  g_now.second += CLogFile::kOpenRetrySeconds - 1;
  log_.writeLog(LOG_INFO, "lost: the retry waits");
  EXPECT_FALSE(fs::exists("PAX4200SDK20240307.log"));
  g_now.second += 1;
  log_.writeLog(LOG_INFO, "kept");
  EXPECT_EQ("[2024-03-07 09:05:06 LEVEL=" + label + "] kept\r\n", slurp("PAX4200SDK20240307.log"));

  // A failure near midnight does not hold back the next day's file.
  log_.closeLogFile();
  fs::remove("PAX4200SDK20240307.log");
  fs::create_directory("PAX4200SDK20240307.log");
  g_now = {2024, 3, 7, 23, 59, 59};
  log_.writeLog(LOG_INFO, "lost");
  g_now = {2024, 3, 8, 0, 0, 0};
  log_.writeLog(LOG_INFO, "next day");
  EXPECT_EQ("[2024-03-08 00:00:00 LEVEL=" + label + "] next day\r\n", slurp("PAX4200SDK20240308.log"));
}

TEST_F(LogFileTest, EnvironmentVariableMovesTheLogAndTheCurrentDirectoryIsTheDefault) {
  const std::string label = "\xCC\xE1\xCA\xBE";
  const std::string head = "[2024-03-07 09:05:01 LEVEL=" + label + "] ";
  const std::string day = "PAX4200SDK20240307.log";
  fs::create_directory("with");
  fs::create_directory("without");
  // The table keeps a pointer into this string, so the string must outlive the loop.
  const std::string absolute = (dir_ / "without").string();
  struct Case {
    const char* dir;  // nullptr: the variable unset
    std::string file;
  } cases[] = {
      {nullptr, day},
      {"", day},
      {"with/", "with/" + day},
      {"without", "without/" + day},
      {absolute.c_str(), "without/" + day},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir ? c.dir : "(unset)");
    setEnvironment(CLogFile::kLogDirVariable, c.dir);
    log_.writeLog(LOG_INFO, "here");
    // Closing makes the next writeLog open a file again, and so use the directory of the next
    // case.
    log_.closeLogFile();
    EXPECT_EQ(head + "here\r\n", slurp(c.file));
    // Some cases share a file, such as "without" and its absolute path. A leftover would be
    // appended to, and the next comparison would find two lines.
    fs::remove(c.file);
  }

  // A directory that is not there yet: lines are lost until it is made
  // and the retry finds it.
  setEnvironment(CLogFile::kLogDirVariable, "later");
  log_.writeLog(LOG_INFO, "lost");
  fs::create_directory("later");
  g_now.second += CLogFile::kOpenRetrySeconds;
  log_.writeLog(LOG_INFO, "kept");
  EXPECT_EQ("[2024-03-07 09:05:06 LEVEL=" + label + "] kept\r\n", slurp("later/" + day));
}

TEST_F(LogFileTest, ClosedFileIsOpenedAgainByTheNextLine) {
  log_.writeLog(LOG_INFO, "one");
  log_.closeLogFile();
  log_.writeLog(LOG_INFO, "two");
  EXPECT_EQ(
      "[2024-03-07 09:05:01 LEVEL=\xCC\xE1\xCA\xBE] one\r\n"
      "[2024-03-07 09:05:01 LEVEL=\xCC\xE1\xCA\xBE] two\r\n",
      slurp("PAX4200SDK20240307.log"));
}

// Threads that write at once, each at its own level (so the shared header is
// formatted anew between their lines) and with bodies from a few bytes to
// near the longest a line may be (far past a stream buffer of the C
// runtime on Windows): every line arrives whole, with its own label,
// in its thread's order, and none is lost.
TEST_F(LogFileTest, LinesWrittenFromManyThreadsAtOnceStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  auto body = [](int t, int i) {
    return std::string(static_cast<size_t>((t * 131 + i * 37) % 4000 + 1), static_cast<char>('a' + t));
  };
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log_.writeLog(t % 4, "t%d n%d %s", t, i, body(t, i).c_str());
    });
  for (std::thread& w : writers) w.join();

  std::string all = slurp("PAX4200SDK20240307.log");
  // The line number expected next from each thread. Lines of different threads may interleave
  // freely, but within one thread they must count up without a gap.
  int next[kThreads] = {};
  size_t pos = 0, lines = 0;
  while (pos < all.size()) {
    size_t end = all.find("\r\n", pos);
    ASSERT_NE(std::string::npos, end) << "the file ends inside a line";
    std::string line = all.substr(pos, end - pos);
    pos = end + 2;
    ++lines;
    int t = -1, i = -1, used = 0;
    // The header ends in "] " and each message starts with 't', so the message begins at open + 2.
    size_t open = line.find("] t");
    ASSERT_NE(std::string::npos, open) << line.substr(0, 80);
    // %n stores how many characters were read and does not count towards the result, hence 2. For
    // "t1 n2 bbb" used becomes 6, the offset of the body.
    ASSERT_EQ(2, std::sscanf(line.c_str() + open + 2, "t%d n%d %n", &t, &i, &used)) << line.substr(0, 80);
    // Must come before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ("[2024-03-07 09:05:01 LEVEL=" + std::string(logLevelLabel(t % 4)) + "] ",
              line.substr(0, open + 2));
    EXPECT_EQ(next[t], i) << "thread " << t << "'s lines out of order or lost";
    EXPECT_EQ(body(t, i), line.substr(open + 2 + static_cast<size_t>(used)))
        << "thread " << t << " line " << i;
    next[t] = i + 1;
    if (HasFailure()) break;
  }
  // The order check finds gaps between lines; only this total of 3200 finds lines missing at the
  // end of a thread's run.
  EXPECT_EQ(static_cast<size_t>(kThreads * kLines), lines);
}
