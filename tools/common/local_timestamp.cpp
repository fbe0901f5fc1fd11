#include "local_timestamp.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tools {

std::string localTimestamp(bool withDate) {
  using namespace std::chrono;
  auto now = system_clock::now();
  std::time_t seconds = system_clock::to_time_t(now);
  auto ms = static_cast<int>(duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000);
  std::tm parts{};
  {
    // std::localtime shares one result between callers.
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    if (const std::tm* t = std::localtime(&seconds)) parts = *t;
  }
  char text[96];  // room for any int the compiler cannot rule out
  if (withDate) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
  } else {
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec, ms);
  }
  return text;
}

}  // namespace tools
