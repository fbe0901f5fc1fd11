#include "monitor_output.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "gbk_text.h"
#include "local_timestamp.h"

namespace monitor {

namespace {

std::atomic<OutputForm> g_form{OutputForm::Text};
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

void writeLine(FILE* to, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outputMutex);
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

}  // namespace

void setOutputForm(OutputForm form) { g_form.store(form); }

Message readMessage(const char* text, int length) {
  Message m;
  m.bytes.assign(text, length > 0 ? static_cast<size_t>(length) : 0);
  m.json = toJsonLine(tools::gbkToUtf8(m.bytes, tools::InvalidGbk::Replacement));
  return m;
}

void printMessage(const Message& message) {
  switch (g_form.load()) {
    case OutputForm::Json:
      writeLine(stdout, message.json.json + "\n");
      return;
    case OutputForm::Raw:
      writeLine(stdout, tools::localTimestamp(true) + " " + withControlBytesShown(message.bytes) + "\n");
      return;
    case OutputForm::Text:
      writeLine(stdout, tools::localTimestamp(true) + " " +
                            withControlBytesShown(tools::gbkToUtf8(message.bytes)) + "\n");
      return;
  }
}

void printLine(const std::string& text) {
  if (g_form.load() == OutputForm::Json)
    writeLine(stderr, "sdk4200-monitor: " + text + "\n");
  else
    writeLine(stdout, tools::localTimestamp(true) + " " + text + "\n");
}

}  // namespace monitor
