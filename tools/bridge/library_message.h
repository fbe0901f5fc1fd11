// Reads one text that the library hands to its callback (GBK, JSON or XML)
// into its kind and its fields in UTF-8. The library's own messages have
// fixed shapes: a flat JSON object, or a flat <Response> element in XML;
// the answer texts are whatever the platform composed.
#ifndef SDK4200_BRIDGE_LIBRARY_MESSAGE_H
#define SDK4200_BRIDGE_LIBRARY_MESSAGE_H

#include <string>

#include "json.h"

namespace bridge {

enum class MessageKind { System, Alarm, Machine, CidInfo, Answer, Unreadable };

struct LibraryMessage {
  MessageKind kind = MessageKind::Unreadable;
  // System, Alarm, Machine, CidInfo: the message's keys and values in their
  // order. Answer: the platform's JSON document when it is one, else null.
  tools::JsonValue fields;
  std::string utf8;        // the whole text converted from GBK
  std::string answerName;  // Answer: its "message" value when it has one ("machinelist")
  std::string error;       // Unreadable: why
};

LibraryMessage readLibraryMessage(const char* text, int length);

// A value fit to be one level of an MQTT topic: every byte but ASCII
// letters, digits, '.', '-', '_' and ':' becomes '_', and an empty value
// "_".
std::string topicLevel(const std::string& value);

}  // namespace bridge

#endif  // SDK4200_BRIDGE_LIBRARY_MESSAGE_H
