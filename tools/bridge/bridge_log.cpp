/*
 * Filters, stamps and writes log lines to standard error, and prunes the library's daily logs. The
 * level is an atomic, so a line below it is turned away without taking the write mutex. Pruning
 * goes by the date in each file name, not by file times: names that do not fit are passed over,
 * and the rest are compared with today as day numbers.
 */
#include "bridge_log.h"

#include <dirent.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "local_timestamp.h"

namespace bridge {

namespace {

std::atomic<int> g_level{static_cast<int>(LogLevel::Info)};
std::mutex g_writeMutex;  // one whole line at a time

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warn:
      return "warn";
    case LogLevel::Info:
      return "info";
    case LogLevel::Debug:
      return "debug";
  }
  return "?";
}

}  // namespace

bool parseLogLevel(const std::string& text, LogLevel* out) {
  // Matches the exact lower-case names that levelName prints; on no match, out is left untouched.
  for (LogLevel l : {LogLevel::Error, LogLevel::Warn, LogLevel::Info, LogLevel::Debug}) {
    if (text == levelName(l)) {
      *out = l;
      return true;
    }
  }
  return false;
}

void setLogLevel(LogLevel level) { g_level.store(static_cast<int>(level)); }

bool logEnabled(LogLevel level) { return static_cast<int>(level) <= g_level.load(); }

void logLine(LogLevel level, const std::string& text) {
  if (!logEnabled(level)) return;
  // Built before the lock is taken, so threads hold each other up only for the write itself.
  std::string line = tools::localTimestamp(true) + " " + levelName(level) + ": " + text + "\n";
  std::lock_guard<std::mutex> lock(g_writeMutex);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

namespace {

// Days since 1970-01-01 of a yyyymmdd date (the civil calendar).
int64_t dayNumber(int yyyymmdd) {
  int y = yyyymmdd / 10000, m = yyyymmdd / 100 % 100, d = yyyymmdd % 100;
  // Years are counted from March, which puts the leap day last: 20240301 gives era 5, yoe 24, doy
  // 0 and day 19783.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The date of a daily log's name, or 0 when it is not one.
int dailyLogDate(const char* name) {
  static const char kHead[] = "PAX4200SDK";
  if (std::strncmp(name, kHead, sizeof kHead - 1) != 0) return 0;
  const char* digits = name + sizeof kHead - 1;
  int date = 0;
  for (int i = 0; i < 8; ++i) {
    // A name that ends early stops here too, as its terminating null is no digit.
    if (digits[i] < '0' || digits[i] > '9') return 0;
    date = date * 10 + (digits[i] - '0');
  }
  return std::strcmp(digits + 8, ".log") == 0 ? date : 0;
}

}  // namespace

int removeOldDailyLogs(const std::string& dir, int keepDays, int today) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    const int date = dailyLogDate(e->d_name);
    // With keepDays 14, a log dated 13 days before today stays and one dated 14 days before goes.
    if (date == 0 || dayNumber(today) - dayNumber(date) < keepDays) continue;
    if (std::remove((dir + e->d_name).c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

int localToday() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  localtime_r(&now, &parts);
  return (parts.tm_year + 1900) * 10000 + (parts.tm_mon + 1) * 100 + parts.tm_mday;
}

}  // namespace bridge
