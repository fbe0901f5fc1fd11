// The daily diagnostic log: one GBK text file per local day, named
// PAX4200SDKyyyymmdd.log, in the directory that the environment variable
// SDK4200_LOG_DIR names, or else in the host process's current directory.
#ifndef SDK4200_LOG_LOG_FILE_H
#define SDK4200_LOG_LOG_FILE_H

#include <cstdarg>
#include <cstdio>

#include "platform/platform.h"

enum LogLevel { LOG_INFO = 0, LOG_WARN = 1, LOG_ERROR = 2, LOG_FATAL = 3 };

// Wraps the re-entrant platform lock, as the log's callers name it.
class CLogCriticalSection {
 public:
  CLogCriticalSection() = default;
  virtual ~CLogCriticalSection() = default;
  bool lock() {
    lock_.lock();
    return true;
  }
  bool unlock() {
    lock_.unlock();
    return true;
  }

 private:
  plat::Lock lock_;
};

class LogLockGuard {
 public:
  explicit LogLockGuard(CLogCriticalSection* cs) : cs_(cs) { cs_->lock(); }
  ~LogLockGuard() { cs_->unlock(); }
  LogLockGuard(const LogLockGuard&) = delete;
  LogLockGuard& operator=(const LogLockGuard&) = delete;

 private:
  CLogCriticalSection* cs_;
};

// CLogFile: the daily log file (g_logFile), one line per call, CR LF.
class CLogFile {
 public:
  using Clock = void (*)(plat::LocalTime*);

  CLogFile();
  virtual ~CLogFile() = default;

  // Appends one line "[yyyy-mm-dd hh:mm:ss LEVEL=label] message" + CR LF to
  // today's file and flushes it. A message longer than 4095 bytes is cut
  // there. Never fails visibly: a line that cannot be written is dropped.
  void writeLog(int level, const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 3, 4)))
#endif
      ;
  // The same with the arguments as a list; prefix (may be empty) goes
  // between the header and the message.
  void writeLogV(int level, const char* prefix, const char* format, va_list args);

  // Closes today's file; the next line opens it again.
  void closeLogFile();

  static constexpr const char* kLogDirVariable = "SDK4200_LOG_DIR";

  // How long a failed open of the day's file holds back the next attempt.
  static constexpr int kOpenRetrySeconds = 5;

  // A directory of this log's own instead of the environment's (a file of
  // one client's). Set before the first line.
  void setDirectory(const char* dir);

  // Test seam: the clock that dates the lines and names the file.
  void setClockForTesting(Clock clock);

 private:
  bool takeLogDir(const char* dir);
  void openDailyFile(const plat::LocalTime& now);

  char fileName[512];
  char logDir[512];   // prefix of every file name; empty: the current directory
  char ownDir_[512];  // set by setDirectory; empty: the environment's
  bool ownDirTooLong_ = false;
  std::FILE* file;
  CLogCriticalSection lock;
  Clock clock_;
  int openedDay_;     // yyyymmdd of the last open attempt; 0 before the first
  int failedSecond_;  // second of that day of the last failed open
  // The header of the last line, reused while the second and the level stay
  // the same: the lines of a busy link mostly share their second.
  plat::LocalTime headerTime_;
  int headerLevel_;
  int headerLength_;  // 0: none formatted yet
  char header_[64];
};

// The one log object. Created at load and never destroyed, so that a line
// written while the process ends still finds it.
extern CLogFile* g_logFile;

// The GBK label written for a level ("未明" for any value outside 0..3).
const char* logLevelLabel(int level);

#endif  // SDK4200_LOG_LOG_FILE_H
