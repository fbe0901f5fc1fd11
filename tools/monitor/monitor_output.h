// Everything the monitor prints on standard output: the library's messages
// and the commands' results, one line each, with the local time first.
// Lines from the library's threads and from the command reader never mix.
#ifndef SDK4200_MONITOR_OUTPUT_H
#define SDK4200_MONITOR_OUTPUT_H

#include <string>

namespace monitor {

// raw: print the bytes as delivered; otherwise convert GBK to UTF-8.
void setRawOutput(bool raw);

// One delivered message. Control bytes (a line break inside an answer
// text, a NUL) are shown as \xNN so that each message stays one line.
void printMessage(const char* text, int length);

// One line of the monitor's own.
void printLine(const std::string& text);

}  // namespace monitor

#endif  // SDK4200_MONITOR_OUTPUT_H
