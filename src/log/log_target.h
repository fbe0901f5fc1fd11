// Where one client's log lines go: by default the process's daily file,
// as they are; a client of the instance interface names itself in each
// line ("name: ..."), and may have a daily file of its own or hand its
// lines to the host instead.
#ifndef SDK4200_LOG_LOG_TARGET_H
#define SDK4200_LOG_LOG_TARGET_H

#include <memory>

#include "log/log_file.h"

using LogLineFn = void (*)(void* context, int level, const char* line);

class LogTarget {
 public:
  LogTarget() = default;
  LogTarget(const LogTarget&) = delete;
  LogTarget& operator=(const LogTarget&) = delete;

  // Each set before the client's first line; none changes afterwards.
  void setName(const char* name);
  // A daily file of this client's own in dir; false when it cannot be had.
  bool setDirectory(const char* dir);
  void setCallback(LogLineFn fn, void* context);

  const char* name() const { return name_; }

  void writeLog(int level, const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 3, 4)))
#endif
      ;

 private:
  static constexpr int kNameLength = 31;
  char name_[kNameLength + 1] = {};
  char prefix_[kNameLength + 3] = {};  // "name: ", or empty
  std::unique_ptr<CLogFile> ownFile_;
  LogLineFn fn_ = nullptr;
  void* context_ = nullptr;
};

// Lines with no client's name, to the process's daily file: where a part
// used without a client (a test, a fuzz target) writes.
LogTarget& processLog();

#endif  // SDK4200_LOG_LOG_TARGET_H
