#include "library_message.h"

#include <cstdlib>

#include "gbk_text.h"
#include "text_parse.h"

namespace bridge {

namespace {

const char kXmlProlog[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Keys of the library's messages whose values are numbers.
bool isNumericKey(const std::string& key) {
  static const char* const kKeys[] = {"status",      "commtype", "connect",  "port",     "eventflag",
                                      "eventtriger", "cidlevel", "partcode", "guardcode"};
  for (const char* k : kKeys)
    if (key == k) return true;
  return false;
}

bool kindOf(const std::string& name, MessageKind* kind) {
  if (name == "system") {
    *kind = MessageKind::System;
  } else if (name == "alarm") {
    *kind = MessageKind::Alarm;
  } else if (name == "machine") {
    *kind = MessageKind::Machine;
  } else if (name == "cidinfo") {
    *kind = MessageKind::CidInfo;
  } else {
    return false;
  }
  return true;
}

// &#NNN; or &#xHHH;, a character other than NUL or a surrogate.
bool numericEntity(const std::string& name, std::string* out) {
  if (name.size() < 2 || name[0] != '#') return false;
  bool hex = name[1] == 'x';
  std::string digits = name.substr(hex ? 2 : 1);
  if (digits.empty() || digits.size() > 7 ||
      digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
    return false;
  long cp = std::strtol(digits.c_str(), nullptr, hex ? 16 : 10);
  if (cp < 1 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  tools::appendUtf8(static_cast<uint32_t>(cp), out);
  return true;
}

bool xmlUnescape(const std::string& in, std::string* out, std::string* error) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '<' || in[i] == '>') {
      *error = "a bare '<' or '>' in an element";
      return false;
    }
    if (in[i] != '&') {
      out->push_back(in[i]);
      continue;
    }
    size_t semi = in.find(';', i);
    if (semi == std::string::npos) {
      *error = "an '&' without ';'";
      return false;
    }
    std::string name = in.substr(i + 1, semi - i - 1);
    if (name == "lt") {
      out->push_back('<');
    } else if (name == "gt") {
      out->push_back('>');
    } else if (name == "amp") {
      out->push_back('&');
    } else if (name == "quot") {
      out->push_back('"');
    } else if (name == "apos") {
      out->push_back('\'');
    } else if (!numericEntity(name, out)) {
      *error = "an unknown entity &" + name + ";";
      return false;
    }
    i = semi;
  }
  return true;
}

// <?xml ...?><Response><k>v</k>...</Response>, nothing nested, nothing
// around it.
bool readFlatXml(const std::string& s, tools::JsonValue* out, std::string* error) {
  *out = tools::JsonValue::object();
  size_t at = sizeof kXmlProlog - 1;
  if (s.compare(0, at, kXmlProlog) != 0 || s.compare(at, 10, "<Response>") != 0) {
    *error = "not a <Response> element";
    return false;
  }
  at += 10;
  for (;;) {
    if (s.compare(at, 11, "</Response>") == 0) {
      if (at + 11 != s.size()) {
        *error = "text after </Response>";
        return false;
      }
      return true;
    }
    if (at >= s.size() || s[at] != '<') {
      *error = "expected an element at byte " + std::to_string(at);
      return false;
    }
    size_t close = s.find('>', at);
    if (close == std::string::npos) {
      *error = "an unterminated tag";
      return false;
    }
    std::string name = s.substr(at + 1, close - at - 1);
    if (name.empty() || name.find_first_of("/<&\"' ") != std::string::npos) {
      *error = "a bad element name at byte " + std::to_string(at);
      return false;
    }
    std::string end = "</" + name + ">";
    size_t endAt = s.find(end, close + 1);
    if (endAt == std::string::npos) {
      *error = "no " + end;
      return false;
    }
    std::string value;
    if (!xmlUnescape(s.substr(close + 1, endAt - close - 1), &value, error)) return false;
    int32_t n = 0;
    if (isNumericKey(name) && tools::parseInt32(value, INT32_MIN, INT32_MAX, &n)) {
      out->add(name, tools::JsonValue::number(n));
    } else {
      out->add(name, tools::JsonValue::string(value));
    }
    at = endAt + end.size();
  }
}

const std::string* stringMember(const tools::JsonValue& object, const char* key) {
  const tools::JsonValue* v = object.find(key);
  return v && v->type == tools::JsonValue::Type::String ? &v->text : nullptr;
}

// The fields that the bridge relies on for the kind: topics are built from
// them.
bool hasShape(MessageKind kind, const tools::JsonValue& f, std::string* error) {
  int n = 0;
  bool ok = true;
  switch (kind) {
    case MessageKind::System:
      ok = f.find("status") && tools::jsonInt32(*f.find("status"), &n);
      break;
    case MessageKind::Alarm:
    case MessageKind::Machine:
      ok = stringMember(f, "ip") && f.find("port") && tools::jsonInt32(*f.find("port"), &n);
      break;
    case MessageKind::CidInfo:
      ok = stringMember(f, "cidcode") != nullptr;
      break;
    default:
      break;
  }
  if (!ok) *error = "a message without the keys of its kind";
  return ok;
}

}  // namespace

LibraryMessage readLibraryMessage(const char* text, int length) {
  LibraryMessage m;
  m.utf8 = tools::gbkToUtf8(std::string(text, length > 0 ? static_cast<size_t>(length) : 0));
  tools::JsonValue parsed;
  std::string error;
  // Any XML: the library's own messages have the one prolog, an answer may not.
  bool xml = !m.utf8.empty() && m.utf8[0] == '<';
  bool ok = xml ? readFlatXml(m.utf8, &parsed, &error) : tools::parseJson(m.utf8, &parsed, &error);
  MessageKind kind = MessageKind::Answer;
  const std::string* name =
      ok && parsed.type == tools::JsonValue::Type::Object ? stringMember(parsed, "message") : nullptr;
  if (name && kindOf(*name, &kind)) {
    if (!hasShape(kind, parsed, &error)) {
      m.error = error;
      return m;
    }
    m.kind = kind;
    m.fields = std::move(parsed);
    return m;
  }
  // Not one of the library's own messages: an answer text. The nested XML
  // of an answer is beyond the flat reader; its name is found all the same.
  m.kind = MessageKind::Answer;
  if (name) m.answerName = *name;
  if (ok && !xml) {
    m.fields = std::move(parsed);
  } else if (xml) {
    size_t open = m.utf8.find("<message>");
    size_t close = m.utf8.find("</message>");
    if (open != std::string::npos && close != std::string::npos && close > open)
      m.answerName = m.utf8.substr(open + 9, close - open - 9);
  } else if (!m.utf8.empty() && (m.utf8[0] == '{' || m.utf8[0] == '[')) {
    // Looks like JSON but is not: one of the library's messages with a
    // platform text that breaks it, or a broken answer.
    if (m.utf8.compare(0, 12, "{\"message\":\"") == 0) {
      size_t end = m.utf8.find('"', 12);
      std::string n = m.utf8.substr(12, end == std::string::npos ? 0 : end - 12);
      MessageKind k;
      if (kindOf(n, &k)) {
        m.kind = MessageKind::Unreadable;
        m.answerName = n;
        m.error = error;
        return m;
      }
      m.answerName = n;
    }
  }
  return m;
}

// Only a safe alphabet: MQTT refuses some characters in a topic (control
// characters, U+007F, text that is not UTF-8), and '/', '+', '#' would
// change what the topic means.
std::string topicLevel(const std::string& value) {
  if (value.empty()) return "_";
  std::string out = value;
  for (char& c : out) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_' || c == ':';
    if (!safe) c = '_';
  }
  return out;
}

}  // namespace bridge
