#include "monitor_output.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "gbk_text.h"
#include "local_timestamp.h"

namespace monitor {

namespace {

std::atomic<bool> g_raw{false};
std::mutex g_outputMutex;

std::string withControlBytesShown(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02X", byte);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

void writeLine(const std::string& text) {
  std::string line = tools::localTimestamp(true) + " " + text + "\n";
  std::lock_guard<std::mutex> lock(g_outputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void setRawOutput(bool raw) { g_raw.store(raw); }

void printMessage(const char* text, int length) {
  std::string bytes(text, length > 0 ? static_cast<size_t>(length) : 0);
  writeLine(withControlBytesShown(g_raw.load() ? bytes : tools::gbkToUtf8(bytes)));
}

void printLine(const std::string& text) { writeLine(text); }

}  // namespace monitor
