#include "log/log_file.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// The log lives in the library's own storage and is never destroyed: a line
// written while the process ends still finds it, and an unload takes its
// memory with the library's.
alignas(CLogFile) unsigned char s_logStorage[sizeof(CLogFile)];
}  // namespace

CLogFile* g_logFile = new (s_logStorage) CLogFile;

const char* logLevelLabel(int level) {
  switch (level) {
    case LOG_INFO:
      return "\xCC\xE1\xCA\xBE";  // 提示
    case LOG_WARN:
      return "\xBE\xAF\xB8\xE6";  // 警告
    case LOG_ERROR:
      return "\xB4\xED\xCE\xF3";  // 错误
    case LOG_FATAL:
      return "\xD6\xC2\xC3\xFC";  // 致命
    default:
      return "\xCE\xB4\xC3\xF7";  // 未明
  }
}

CLogFile::CLogFile()
    : file(nullptr),
      clock_(plat::localTime),
      openedDay_(0),
      failedSecond_(0),
      headerTime_{},
      headerLevel_(0),
      headerLength_(0) {
  std::memset(header_, 0, sizeof header_);
  std::memset(fileName, 0, sizeof fileName);
  std::memset(logDir, 0, sizeof logDir);
  std::memset(ownDir_, 0, sizeof ownDir_);
}

void CLogFile::setDirectory(const char* dir) {
  LogLockGuard guard(&lock);
  size_t n = dir ? std::strlen(dir) : 0;
  std::memset(ownDir_, 0, sizeof ownDir_);
  // One too long to name a file in opens none (see takeLogDir), rather
  // than the lines going where they were not asked.
  ownDirTooLong_ = n >= sizeof ownDir_;
  if (!ownDirTooLong_ && n > 0) std::memcpy(ownDir_, dir, n);
  openedDay_ = 0;
}

void CLogFile::setClockForTesting(Clock clock) {
  LogLockGuard guard(&lock);
  clock_ = clock ? clock : plat::localTime;
}

void CLogFile::closeLogFile() {
  LogLockGuard guard(&lock);
  if (file) {
    std::fclose(file);
    file = nullptr;
  }
  openedDay_ = 0;  // the next line opens the file again at once
}

// Read at each open, so that a host may set it any time before its first
// line, and a directory made after a failed open is found by the retry.
// Windows accepts '/' as well as '\\', so one separator serves both.
// False when the directory is too long to name a file in: the open then
// fails and is retried, rather than the log going where it was not asked.
bool CLogFile::takeLogDir(const char* dir) {
  if (ownDirTooLong_) return false;
  size_t n = dir ? std::strlen(dir) : 0;
  if (n + 2 > sizeof logDir) return false;
  bool separated = n == 0 || dir[n - 1] == '/' || dir[n - 1] == '\\';
  if (n > 0) std::memcpy(logDir, dir, n);
  if (!separated) logDir[n++] = '/';
  logDir[n] = '\0';
  return true;
}

// Runs under the caller's hold of the lock. The name depends on the date
// alone, so it is rebuilt only when the date changes. A failed open is
// retried at the next line once kOpenRetrySeconds have passed (or the clock
// went back): one failure costs a few seconds of lines, not the rest of the
// day, and a file that stays unopenable costs one open attempt per period.
void CLogFile::openDailyFile(const plat::LocalTime& now) {
  int day = now.year * 10000 + now.month * 100 + now.day;
  int second = now.hour * 3600 + now.minute * 60 + now.second;
  if (day == openedDay_) {
    if (file) return;
    int since = second - failedSecond_;
    if (since >= 0 && since < kOpenRetrySeconds) return;
  }
  bool named = takeLogDir(ownDir_[0] ? ownDir_ : std::getenv(kLogDirVariable));
  char name[sizeof fileName];
  int length = std::snprintf(name, sizeof name, "%sPAX4200SDK%04d%02d%02d%s", logDir, now.year, now.month,
                             now.day, ".log");
  if (file) closeLogFile();
  openedDay_ = day;
  // A name cut at the buffer would be another file's.
  if (named && length > 0 && static_cast<size_t>(length) < sizeof name) {
    std::memcpy(fileName, name, sizeof fileName);
    // Binary append: the line ends are exactly CR LF on every system.
    file = std::fopen(fileName, "ab");
  }
  if (!file) failedSecond_ = second;
}

namespace {

bool sameSecond(const plat::LocalTime& a, const plat::LocalTime& b) {
  return a.second == b.second && a.minute == b.minute && a.hour == b.hour && a.day == b.day &&
         a.month == b.month && a.year == b.year;
}

}  // namespace

void CLogFile::writeLog(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writeLogV(level, "", format, args);
  va_end(args);
}

void CLogFile::writeLogV(int level, const char* prefix, const char* format, va_list args) {
  LogLockGuard guard(&lock);
  // One clock read dates both the file and the header, so a line written
  // at midnight never carries the new date inside the old day's file.
  plat::LocalTime now;
  clock_(&now);
  openDailyFile(now);
  if (!file) return;

  if (headerLength_ == 0 || level != headerLevel_ || !sameSecond(now, headerTime_)) {
    int h = std::snprintf(header_, sizeof header_, "[%04d-%02d-%02d %02d:%02d:%02d LEVEL=%s] ", now.year,
                          now.month, now.day, now.hour, now.minute, now.second, logLevelLabel(level));
    headerLength_ =
        h < 0 ? 0 : (h < static_cast<int>(sizeof header_) ? h : static_cast<int>(sizeof header_) - 1);
    if (headerLength_ == 0) return;
    headerTime_ = now;
    headerLevel_ = level;
  }

  // Header, message (at most 4095 bytes) and CR LF leave in one write.
  char line[sizeof header_ + 64 + 4096 + 2];
  std::memcpy(line, header_, static_cast<size_t>(headerLength_));
  int n = headerLength_;
  size_t p = std::strlen(prefix);
  if (p > 64) p = 64;
  std::memcpy(line + n, prefix, p);
  n += static_cast<int>(p);
  int m = std::vsnprintf(line + n, 4096, format, args);
  if (m < 0) m = 0;
  if (m > 4095) m = 4095;
  n += m;
  line[n++] = '\r';
  line[n++] = '\n';
  std::fwrite(line, 1, static_cast<size_t>(n), file);
  std::fflush(file);
}
