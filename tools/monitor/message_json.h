// One delivered message, JSON or XML, as one compact JSON object: what
// `sdk4200-monitor --json` prints, one per line.
//
// A JSON message keeps its keys, their order and its values (numbers as
// written). An XML message becomes the same shape as its JSON form: the
// children of the root element become the object's keys; an element that
// holds elements becomes an object, collected into an array named after
// it with an "s" (<machine> into "machines", <area> into "areas"); a
// value is a number when it is a whole number, except for the keys that
// are texts in every message (ip, cidcode, info, name, ...), which stay
// texts. A text that is neither becomes {"message":"unparsed","text":...}.
#ifndef SDK4200_MONITOR_MESSAGE_JSON_H
#define SDK4200_MONITOR_MESSAGE_JSON_H

#include <string>

namespace monitor {

struct JsonLine {
  bool parsed = false;  // false: the text was carried whole as "text" of an "unparsed" object
  std::string json;     // one JSON object without a line break
  std::string kind;     // the "message" value, empty when there is none
  std::string status;   // the "status" value as written, empty when there is none
};

// utf8: the message's text, converted from GBK, valid UTF-8.
JsonLine toJsonLine(const std::string& utf8);

// The message kinds that --filter names: alarm, machine, system, cidinfo,
// or answer for every other text (the platform's machine list and area
// information among them).
std::string filterKind(const JsonLine& line);

}  // namespace monitor

#endif  // SDK4200_MONITOR_MESSAGE_JSON_H
