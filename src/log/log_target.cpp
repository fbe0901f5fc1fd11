/*
 * Formats a client's log lines and sends each to one place: the host's callback if set, else the
 * client's own daily file, else the shared g_logFile.
 */
#include "log/log_target.h"

#include <cstdarg>
#include <cstring>
#include <new>

LogTarget& processLog() {
  static LogTarget* const log = new LogTarget;  // never destroyed, as the log file
  return *log;
}

void LogTarget::setName(const char* name) {
  size_t n = name ? std::strlen(name) : 0;
  if (n > static_cast<size_t>(kNameLength)) n = kNameLength;
  std::memset(name_, 0, sizeof name_);
  std::memset(prefix_, 0, sizeof prefix_);
  if (n == 0) return;
  // A line end or a NUL in a name would split or cut every line it heads.
  for (size_t i = 0; i < n; ++i) name_[i] = name[i] == '\r' || name[i] == '\n' ? '_' : name[i];
  // At the longest, 31 name bytes, ": " and the NUL left by the memset fill the 34 bytes exactly.
  std::memcpy(prefix_, name_, n);
  std::memcpy(prefix_ + n, ": ", 2);
}

bool LogTarget::setDirectory(const char* dir) {
  ownFile_.reset(new (std::nothrow) CLogFile);
  // With no own file, writeLog falls back to g_logFile.
  if (!ownFile_) return false;
  ownFile_->setDirectory(dir);
  return true;
}

void LogTarget::setCallback(LogLineFn fn, void* context) {
  fn_ = fn;
  context_ = context;
}

void LogTarget::writeLog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (fn_) {
    char line[4096];
    int n = std::vsnprintf(line, sizeof line, format, args);
    // The callback gets the message without prefix_, cut at 4095 bytes.
    if (n >= 0) fn_(context_, level, line);
  } else {
    CLogFile* file = ownFile_ ? ownFile_.get() : g_logFile;
    file->writeLogV(level, prefix_, format, args);
  }
  va_end(args);
}
