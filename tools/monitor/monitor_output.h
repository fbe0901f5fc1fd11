// Everything the monitor prints: the library's messages on standard output,
// one line each, and its own lines (command results, notes). As text, each
// line starts with the local time and the monitor's lines go to standard
// output too; with --json, standard output carries only the messages, one
// JSON object per line, and the monitor's lines go to standard error.
// Lines from the library's threads and from the command reader never mix.
#ifndef SDK4200_MONITOR_OUTPUT_H
#define SDK4200_MONITOR_OUTPUT_H

#include <string>

#include "message_json.h"

namespace monitor {

enum class OutputForm {
  Text,  // GBK converted to UTF-8, control bytes shown as \xNN
  Raw,   // the bytes as delivered, GBK included
  Json   // one JSON object per message (see message_json.h)
};

void setOutputForm(OutputForm form);

// One delivered message: its bytes as delivered and the same text read
// into its JSON shape.
struct Message {
  std::string bytes;
  JsonLine json;
};

// Reads one delivered text (GBK) into its JSON shape.
Message readMessage(const char* text, int length);

void printMessage(const Message& message);

// One line of the monitor's own.
void printLine(const std::string& text);

}  // namespace monitor

#endif  // SDK4200_MONITOR_OUTPUT_H
