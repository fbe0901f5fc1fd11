#include "message_json.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace monitor {

namespace {

// Deeper nesting than any message has is refused rather than recursed
// into: an answer text is the platform's and may be anything.
constexpr int kMaxDepth = 64;

struct Value {
  enum class Type { Object, Array, String, Literal };  // Literal: a number, true, false or null as written
  Type type = Type::String;
  std::string text;
  std::vector<std::pair<std::string, Value>> members;
  std::vector<Value> items;
};

void appendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ---- JSON in ----

class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}

  bool readDocument(Value* v) {
    skipSpace();
    if (!readValue(v, 0) || v->type != Value::Type::Object) return false;
    skipSpace();
    return at_ == s_.size();
  }

 private:
  void skipSpace() {
    while (at_ < s_.size() && isSpace(s_[at_])) ++at_;
  }
  bool take(char c) {
    if (at_ < s_.size() && s_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }

  bool readValue(Value* v, int depth) {
    if (depth > kMaxDepth || at_ >= s_.size()) return false;
    char c = s_[at_];
    if (c == '{') return readObject(v, depth);
    if (c == '[') return readArray(v, depth);
    if (c == '"') {
      v->type = Value::Type::String;
      return readString(&v->text);
    }
    v->type = Value::Type::Literal;
    for (const char* word : {"true", "false", "null"}) {
      size_t n = std::strlen(word);
      if (s_.compare(at_, n, word) == 0) {
        v->text = word;
        at_ += n;
        return true;
      }
    }
    return readNumber(&v->text);
  }

  bool readObject(Value* v, int depth) {
    v->type = Value::Type::Object;
    ++at_;
    skipSpace();
    if (take('}')) return true;
    for (;;) {
      skipSpace();
      std::string key;
      if (at_ >= s_.size() || s_[at_] != '"' || !readString(&key)) return false;
      skipSpace();
      if (!take(':')) return false;
      skipSpace();
      Value member;
      if (!readValue(&member, depth + 1)) return false;
      v->members.emplace_back(std::move(key), std::move(member));
      skipSpace();
      if (take('}')) return true;
      if (!take(',')) return false;
    }
  }

  bool readArray(Value* v, int depth) {
    v->type = Value::Type::Array;
    ++at_;
    skipSpace();
    if (take(']')) return true;
    for (;;) {
      skipSpace();
      Value item;
      if (!readValue(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      skipSpace();
      if (take(']')) return true;
      if (!take(',')) return false;
    }
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
  bool readNumber(std::string* out) {
    size_t start = at_;
    take('-');
    if (take('0')) {
    } else if (at_ < s_.size() && isDigit(s_[at_])) {
      while (at_ < s_.size() && isDigit(s_[at_])) ++at_;
    } else {
      return false;
    }
    if (take('.')) {
      if (!digits()) return false;
    }
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    out->assign(s_, start, at_ - start);
    return true;
  }
  bool digits() {
    size_t start = at_;
    while (at_ < s_.size() && isDigit(s_[at_])) ++at_;
    return at_ > start;
  }

  bool hex4(uint32_t* out) {
    if (s_.size() - at_ < 4) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[at_++];
      v <<= 4;
      if (isDigit(c))
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    *out = v;
    return true;
  }

  // A control byte inside a string is taken as it is: a platform text may
  // hold one, and it is escaped again on the way out.
  bool readString(std::string* out) {
    ++at_;
    while (at_ < s_.size()) {
      char c = s_[at_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (at_ >= s_.size()) return false;
      char e = s_[at_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.compare(at_, 2, "\\u") == 0) {
            size_t back = at_;
            at_ += 2;
            uint32_t low = 0;
            if (hex4(&low) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              at_ = back;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // a lone surrogate
          appendUtf8(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  const std::string& s_;
  size_t at_ = 0;
};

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

  bool readDocument(Value* v) {
    skipMisc();
    if (s_.compare(at_, 5, "<?xml") == 0) {
      size_t end = s_.find("?>", at_);
      if (end == std::string::npos) return false;
      at_ = end + 2;
    }
    skipMisc();
    std::string rootName;
    bool hasElements = false;
    v->type = Value::Type::Object;
    if (!readElement(&rootName, v, &hasElements, 0) || (!hasElements && !v->text.empty())) return false;
    v->type = Value::Type::Object;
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
  bool readElement(std::string* name, Value* v, bool* hasElements, int depth) {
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
  bool readChild(Value* parent, int depth) {
    std::string name;
    Value child;
    bool childHasElements = false;
    if (!readElement(&name, &child, &childHasElements, depth + 1)) return false;
    if (childHasElements) {
      child.type = Value::Type::Object;
      std::string listName = name + "s";
      for (auto& m : parent->members) {
        if (m.first == listName && m.second.type == Value::Type::Array) {
          m.second.items.push_back(std::move(child));
          return true;
        }
      }
      Value list;
      list.type = Value::Type::Array;
      list.items.push_back(std::move(child));
      parent->members.emplace_back(std::move(listName), std::move(list));
      return true;
    }
    child.type = !isTextKey(name) && isWholeNumber(child.text) ? Value::Type::Literal : Value::Type::String;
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
    appendUtf8(cp, out);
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

// ---- JSON out ----

void writeString(const std::string& text, std::string* out) {
  out->push_back('"');
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04X", byte);
          out->append(esc);
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

void writeValue(const Value& v, std::string* out) {
  switch (v.type) {
    case Value::Type::String:
      writeString(v.text, out);
      return;
    case Value::Type::Literal:
      out->append(v.text);
      return;
    case Value::Type::Array:
      out->push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out->push_back(',');
        writeValue(v.items[i], out);
      }
      out->push_back(']');
      return;
    case Value::Type::Object:
      out->push_back('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out->push_back(',');
        writeString(v.members[i].first, out);
        out->push_back(':');
        writeValue(v.members[i].second, out);
      }
      out->push_back('}');
      return;
  }
}

const Value* member(const Value& object, const char* key) {
  for (const auto& m : object.members)
    if (m.first == key) return &m.second;
  return nullptr;
}

}  // namespace

JsonLine toJsonLine(const std::string& utf8) {
  JsonLine line;
  Value root;
  size_t first = 0;
  while (first < utf8.size() && isSpace(utf8[first])) ++first;
  bool looksXml = first < utf8.size() && utf8[first] == '<';
  line.parsed = looksXml ? XmlReader(utf8).readDocument(&root) : JsonReader(utf8).readDocument(&root);
  if (!line.parsed) {
    line.json = "{\"message\":\"unparsed\",\"text\":";
    writeString(utf8, &line.json);
    line.json += "}";
    return line;
  }
  writeValue(root, &line.json);
  const Value* message = member(root, "message");
  if (message && message->type == Value::Type::String) line.kind = message->text;
  const Value* status = member(root, "status");
  if (status && status->type != Value::Type::Object && status->type != Value::Type::Array)
    line.status = status->text;
  return line;
}

std::string filterKind(const JsonLine& line) {
  for (const char* k : {"alarm", "machine", "system", "cidinfo"})
    if (line.kind == k) return k;
  return "answer";
}

}  // namespace monitor
