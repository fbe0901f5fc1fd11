#include "bridge_log.h"

#include <atomic>
#include <cstdio>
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
  std::string line = tools::localTimestamp(true) + " " + levelName(level) + ": " + text + "\n";
  std::lock_guard<std::mutex> lock(g_writeMutex);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace bridge
