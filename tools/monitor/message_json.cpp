#include "message_json.h"

#include <cstdint>
#include <string>
#include <utility>

#include "json.h"

namespace monitor {

namespace {

// Deeper nesting than any message has is refused rather than recursed
// into: an answer text is the platform's and may be anything.
constexpr int kMaxDepth = 64;

using tools::JsonValue;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- XML in ----

// The keys whose values are texts in every message, so that an XML value
// such as <cidcode>130</cidcode> or <bypassed>3</bypassed> stays a text as
// in the JSON form.
bool isTextKey(const std::string& key) {
  static const char* const kTextKeys[] = {"message", "info",  "ip",   "cidcode", "cidtype",
                                          "cidmemo", "model", "name", "state",   "bypassed"};
  for (const char* k : kTextKeys)
    if (key == k) return true;
  return false;
}

bool isWholeNumber(const std::string& text) {
  size_t i = text.empty() || text[0] != '-' ? 0 : 1;
  if (i >= text.size()) return false;
  if (text[i] == '0') return i + 1 == text.size();
  for (; i < text.size(); ++i)
    if (!isDigit(text[i])) return false;
  return true;
}

class XmlReader {
 public:
  explicit XmlReader(const std::string& text) : s_(text) {}

  bool readDocument(JsonValue* v) {
    skipMisc();
    if (s_.compare(at_, 5, "<?xml") == 0) {
      size_t end = s_.find("?>", at_);
      if (end == std::string::npos) return false;
      at_ = end + 2;
    }
    skipMisc();
    std::string rootName;
    bool hasElements = false;
    v->type = JsonValue::Type::Object;
    if (!readElement(&rootName, v, &hasElements, 0) || (!hasElements && !v->text.empty())) return false;
    v->type = JsonValue::Type::Object;
    v->text.clear();
    skipMisc();
    return at_ == s_.size();
  }

 private:
  // Blanks and comments between elements.
  void skipMisc() {
    for (;;) {
      while (at_ < s_.size() && isSpace(s_[at_])) ++at_;
      if (s_.compare(at_, 4, "<!--") != 0) return;
      size_t end = s_.find("-->", at_ + 4);
      at_ = end == std::string::npos ? s_.size() : end + 3;
    }
  }

  static bool isNameChar(char c) {
    return c != '>' && c != '/' && c != '<' && c != '=' && c != '"' && c != '\'' && !isSpace(c);
  }

  // <name attr="...">content</name> or <name/>. The content is either
  // text (into v->text) or elements (into v->members); attributes are
  // skipped.
  bool readElement(std::string* name, JsonValue* v, bool* hasElements, int depth) {
    if (depth > kMaxDepth || !take('<')) return false;
    size_t start = at_;
    while (at_ < s_.size() && isNameChar(s_[at_])) ++at_;
    if (at_ == start) return false;
    name->assign(s_, start, at_ - start);
    if (!skipAttributes()) return false;
    if (take('/')) return take('>');
    if (!take('>')) return false;
    std::string text;
    for (;;) {
      if (at_ >= s_.size()) return false;
      if (s_.compare(at_, 2, "</") == 0) break;
      if (s_.compare(at_, 4, "<!--") == 0) {
        size_t end = s_.find("-->", at_ + 4);
        if (end == std::string::npos) return false;
        at_ = end + 3;
      } else if (s_.compare(at_, 9, "<![CDATA[") == 0) {
        size_t end = s_.find("]]>", at_ + 9);
        if (end == std::string::npos) return false;
        text.append(s_, at_ + 9, end - at_ - 9);
        at_ = end + 3;
      } else if (s_[at_] == '<') {
        if (!readChild(v, depth)) return false;
        *hasElements = true;
      } else if (s_[at_] == '&') {
        if (!readEntity(&text)) return false;
      } else {
        text.push_back(s_[at_++]);
      }
    }
    at_ += 2;
    if (s_.compare(at_, name->size(), *name) != 0) return false;
    at_ += name->size();
    while (at_ < s_.size() && isSpace(s_[at_])) ++at_;
    if (!take('>')) return false;
    if (*hasElements) {
      for (char c : text)
        if (!isSpace(c)) return false;  // text mixed with elements has no JSON shape
    } else {
      v->text = std::move(text);
    }
    return true;
  }

  bool skipAttributes() {
    for (;;) {
      while (at_ < s_.size() && isSpace(s_[at_])) ++at_;
      if (at_ >= s_.size()) return false;
      char c = s_[at_];
      if (c == '>' || c == '/') return true;
      while (at_ < s_.size() && isNameChar(s_[at_])) ++at_;
      if (!take('=')) return false;
      if (at_ >= s_.size() || (s_[at_] != '"' && s_[at_] != '\'')) return false;
      size_t end = s_.find(s_[at_], at_ + 1);
      if (end == std::string::npos) return false;
      at_ = end + 1;
    }
  }

  // One child element of parent: a value under its own name, or an
  // object added to the array named after it.
  bool readChild(JsonValue* parent, int depth) {
    std::string name;
    JsonValue child;
    bool childHasElements = false;
    if (!readElement(&name, &child, &childHasElements, depth + 1)) return false;
    if (childHasElements) {
      child.type = JsonValue::Type::Object;
      std::string listName = name + "s";
      for (auto& m : parent->members) {
        if (m.first == listName && m.second.type == JsonValue::Type::Array) {
          m.second.items.push_back(std::move(child));
          return true;
        }
      }
      JsonValue list;
      list.type = JsonValue::Type::Array;
      list.items.push_back(std::move(child));
      parent->members.emplace_back(std::move(listName), std::move(list));
      return true;
    }
    child.type =
        !isTextKey(name) && isWholeNumber(child.text) ? JsonValue::Type::Number : JsonValue::Type::String;
    parent->members.emplace_back(std::move(name), std::move(child));
    return true;
  }

  bool readEntity(std::string* out) {
    size_t end = s_.find(';', at_);
    if (end == std::string::npos || end - at_ > 12) return false;
    std::string name = s_.substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    static const std::pair<const char*, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (const auto& e : kNamed) {
      if (name == e.first) {
        out->push_back(e.second);
        return true;
      }
    }
    if (name.size() < 2 || name[0] != '#') return false;
    bool hex = name[1] == 'x' || name[1] == 'X';
    size_t i = hex ? 2 : 1;
    if (i >= name.size()) return false;
    uint32_t cp = 0;
    for (; i < name.size(); ++i) {
      char c = name[i];
      uint32_t d;
      if (isDigit(c))
        d = static_cast<uint32_t>(c - '0');
      else if (hex && c >= 'a' && c <= 'f')
        d = static_cast<uint32_t>(c - 'a' + 10);
      else if (hex && c >= 'A' && c <= 'F')
        d = static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
      cp = cp * (hex ? 16 : 10) + d;
      if (cp > 0x10FFFF) return false;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    tools::appendUtf8(cp, out);
    return true;
  }

  bool take(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  const std::string& s_;
  size_t at_ = 0;
};

}  // namespace

JsonLine toJsonLine(const std::string& utf8) {
  JsonLine line;
  JsonValue root;
  size_t first = 0;
  while (first < utf8.size() && isSpace(utf8[first])) ++first;
  bool looksXml = first < utf8.size() && utf8[first] == '<';
  std::string error;
  if (looksXml)
    line.parsed = XmlReader(utf8).readDocument(&root);
  else
    line.parsed = tools::parseJsonTolerant(utf8, &root, &error) && root.type == JsonValue::Type::Object;
  if (!line.parsed) {
    line.json = "{\"message\":\"unparsed\",\"text\":";
    tools::appendJsonString(utf8, &line.json);
    line.json += "}";
    return line;
  }
  line.json = tools::writeJson(root);
  const JsonValue* message = root.find("message");
  if (message && message->type == JsonValue::Type::String) line.kind = message->text;
  const JsonValue* status = root.find("status");
  if (status && status->type == JsonValue::Type::Null)
    line.status = "null";
  else if (status && status->type != JsonValue::Type::Object && status->type != JsonValue::Type::Array)
    line.status = status->text;
  return line;
}

std::string filterKind(const JsonLine& line) {
  for (const char* k : {"alarm", "machine", "system", "cidinfo"})
    if (line.kind == k) return k;
  return "answer";
}

}  // namespace monitor
