// A small JSON value, reader and escaping writer for the tools: the bridge
// reads the library's messages and the platform's answer texts with it and
// builds every payload it publishes; the monitor turns messages into its
// --json lines. Numbers keep their text, so that nothing is rounded.
#ifndef SDK4200_TOOLS_JSON_H
#define SDK4200_TOOLS_JSON_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tools {

struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  std::string text;              // a number's text, a string's value (UTF-8), "true"/"false"
  std::vector<JsonValue> items;  // Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Object, in the text's order

  static JsonValue string(std::string s);
  static JsonValue number(long long n);
  static JsonValue object() {
    JsonValue v;
    v.type = Type::Object;
    return v;
  }
  // The member's value, or null when absent (the first, when repeated).
  const JsonValue* find(const std::string& key) const;
  JsonValue& add(std::string key, JsonValue value);
};

// The whole text must be one JSON value (RFC 8259, nested at most 64 deep).
// On failure, false and the reason with its byte offset in error.
bool parseJson(const std::string& text, JsonValue* out, std::string* error);

// The same, but takes what a platform's text may hold and is still worth
// showing: a control byte inside a string is kept (it is escaped again on
// the way out), and a lone surrogate escape becomes U+FFFD.
bool parseJsonTolerant(const std::string& text, JsonValue* out, std::string* error);

// Compact JSON; strings escaped so that any UTF-8 text comes out valid
// (control bytes as \u00XX, upper-case hex).
std::string writeJson(const JsonValue& value);
void appendJsonString(const std::string& utf8, std::string* out);

// Appends the UTF-8 bytes of code point cp.
void appendUtf8(uint32_t cp, std::string* out);

// True when text is well-formed UTF-8 (no overlong forms, no surrogates).
bool isUtf8(const std::string& text);

// A JSON number that is a whole number within 32 bits.
bool jsonInt32(const JsonValue& value, int* out);

}  // namespace tools

#endif  // SDK4200_TOOLS_JSON_H
