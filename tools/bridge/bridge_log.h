// The bridge's log: one line per event on standard error, which the
// service manager keeps (the journal under systemd). Lines below the chosen
// level are not written. Safe to call from any thread.
#ifndef SDK4200_BRIDGE_LOG_H
#define SDK4200_BRIDGE_LOG_H

#include <string>

namespace bridge {

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3 };

// "error", "warn", "info", "debug".
bool parseLogLevel(const std::string& text, LogLevel* out);
void setLogLevel(LogLevel level);
bool logEnabled(LogLevel level);
void logLine(LogLevel level, const std::string& text);

inline void logError(const std::string& text) { logLine(LogLevel::Error, text); }
inline void logWarn(const std::string& text) { logLine(LogLevel::Warn, text); }
inline void logInfo(const std::string& text) { logLine(LogLevel::Info, text); }
inline void logDebug(const std::string& text) { logLine(LogLevel::Debug, text); }

// The library's daily logs (PAX4200SDKyyyymmdd.log) in dir (ending in
// '/') dated more than keepDays before today (yyyymmdd, local) are
// removed; returns how many.
int removeOldDailyLogs(const std::string& dir, int keepDays, int today);
// Today's date as yyyymmdd, local time.
int localToday();

}  // namespace bridge

#endif  // SDK4200_BRIDGE_LOG_H
