#include "json.h"

#include <cstdint>
#include <cstdio>

#include "text_parse.h"

namespace tools {

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.type = Type::String;
  v.text = std::move(s);
  return v;
}

JsonValue JsonValue::number(long long n) {
  JsonValue v;
  v.type = Type::Number;
  v.text = std::to_string(n);
  return v;
}

const JsonValue* JsonValue::find(const std::string& key) const {
  for (const auto& m : members)
    if (m.first == key) return &m.second;
  return nullptr;
}

JsonValue& JsonValue::add(std::string key, JsonValue value) {
  members.emplace_back(std::move(key), std::move(value));
  return members.back().second;
}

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

namespace {

constexpr int kMaxDepth = 64;

class Reader {
 public:
  Reader(const std::string& text, bool tolerant) : s_(text), tolerant_(tolerant) {}

  bool document(JsonValue* out, std::string* error) {
    skipBlanks();
    bool ok = value(out, 0);
    if (ok) {
      skipBlanks();
      if (at_ != s_.size()) ok = fail("text after the value");
    }
    if (!ok) *error = why_ + " at byte " + std::to_string(at_);
    return ok;
  }

 private:
  bool fail(const char* why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  void skipBlanks() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r'))
      ++at_;
  }
  bool literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (s_.compare(at_, n, word) != 0) return fail("not a JSON value");
    at_ += n;
    return true;
  }

  bool value(JsonValue* out, int depth) {
    if (depth >= kMaxDepth) return fail("nested too deep");
    if (at_ >= s_.size()) return fail("unexpected end");
    char c = s_[at_];
    switch (c) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"':
        out->type = JsonValue::Type::String;
        return string(&out->text);
      case 't':
      case 'f':
        out->type = JsonValue::Type::Bool;
        out->text = c == 't' ? "true" : "false";
        return literal(c == 't' ? "true" : "false");
      case 'n':
        out->type = JsonValue::Type::Null;
        return literal("null");
      default:
        out->type = JsonValue::Type::Number;
        return number(&out->text);
    }
  }

  bool object(JsonValue* out, int depth) {
    out->type = JsonValue::Type::Object;
    ++at_;
    skipBlanks();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skipBlanks();
      if (at_ >= s_.size() || s_[at_] != '"') return fail("expected a key");
      std::string key;
      if (!string(&key)) return false;
      skipBlanks();
      if (at_ >= s_.size() || s_[at_] != ':') return fail("expected ':'");
      ++at_;
      skipBlanks();
      JsonValue v;
      if (!value(&v, depth + 1)) return false;
      out->members.emplace_back(std::move(key), std::move(v));
      skipBlanks();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == '}') {
        ++at_;
        return true;
      }
      return fail("expected ',' or '}'");
    }
  }

  bool array(JsonValue* out, int depth) {
    out->type = JsonValue::Type::Array;
    ++at_;
    skipBlanks();
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      return true;
    }
    for (;;) {
      skipBlanks();
      JsonValue v;
      if (!value(&v, depth + 1)) return false;
      out->items.push_back(std::move(v));
      skipBlanks();
      if (at_ < s_.size() && s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (at_ < s_.size() && s_[at_] == ']') {
        ++at_;
        return true;
      }
      return fail("expected ',' or ']'");
    }
  }

  bool digits() {
    size_t start = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    return at_ > start;
  }

  bool number(std::string* out) {
    size_t start = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    if (at_ < s_.size() && s_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return fail("not a JSON value");
    }
    if (at_ < s_.size() && s_[at_] == '.') {
      ++at_;
      if (!digits()) return fail("bad number");
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) return fail("bad number");
    }
    out->assign(s_, start, at_ - start);
    return true;
  }

  bool hex4(uint32_t* out) {
    if (at_ + 4 > s_.size()) return fail("bad \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[at_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return fail("bad \\u escape");
      }
    }
    *out = v;
    return true;
  }

  // Tolerant reading only: a low surrogate escape right here is read to
  // pair with the high one before it; anything else is left where it is.
  bool lowSurrogateNext(uint32_t* low) {
    if (s_.compare(at_, 2, "\\u") != 0) return false;
    size_t back = at_;
    at_ += 2;
    if (hex4(low) && *low >= 0xDC00 && *low <= 0xDFFF) return true;
    at_ = back;
    why_.clear();
    return false;
  }

  bool escape(std::string* out) {
    if (at_ >= s_.size()) return fail("unexpected end");
    char c = s_[at_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out->push_back(c);
        return true;
      case 'b':
        out->push_back('\b');
        return true;
      case 'f':
        out->push_back('\f');
        return true;
      case 'n':
        out->push_back('\n');
        return true;
      case 'r':
        out->push_back('\r');
        return true;
      case 't':
        out->push_back('\t');
        return true;
      case 'u': {
        uint32_t cp = 0;
        if (!hex4(&cp)) return false;
        if (tolerant_ && cp >= 0xD800 && cp <= 0xDFFF) {
          uint32_t low = 0;
          if (cp <= 0xDBFF && lowSurrogateNext(&low)) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else {
            cp = 0xFFFD;
          }
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (s_.compare(at_, 2, "\\u") != 0) return fail("lone high surrogate");
          at_ += 2;
          if (!hex4(&low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) return fail("lone high surrogate");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUtf8(cp, out);
        return true;
      }
      default:
        return fail("bad escape");
    }
  }

  bool string(std::string* out) {
    ++at_;  // the opening quote
    out->clear();
    while (at_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20 && !tolerant_) return fail("control character in a string");
      if (c == '\\') {
        ++at_;
        if (!escape(out)) return false;
        continue;
      }
      out->push_back(static_cast<char>(c));
      ++at_;
    }
    return fail("unterminated string");
  }

  const std::string& s_;
  const bool tolerant_;
  size_t at_ = 0;
  std::string why_;
};

void writeValue(const JsonValue& v, std::string* out) {
  switch (v.type) {
    case JsonValue::Type::Null:
      out->append("null");
      break;
    case JsonValue::Type::Bool:
    case JsonValue::Type::Number:
      out->append(v.text);
      break;
    case JsonValue::Type::String:
      appendJsonString(v.text, out);
      break;
    case JsonValue::Type::Array: {
      out->push_back('[');
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i) out->push_back(',');
        writeValue(v.items[i], out);
      }
      out->push_back(']');
      break;
    }
    case JsonValue::Type::Object: {
      out->push_back('{');
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i) out->push_back(',');
        appendJsonString(v.members[i].first, out);
        out->push_back(':');
        writeValue(v.members[i].second, out);
      }
      out->push_back('}');
      break;
    }
  }
}

}  // namespace

bool isUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 9;
    if (n == 9 || (n > 0 && i + n >= text.size())) return false;
    uint32_t cp = n == 0 ? c : n == 1 ? c & 0x1F : n == 2 ? c & 0x0F : c & 0x07;
    for (size_t k = 1; k <= n; ++k) {
      auto t = static_cast<unsigned char>(text[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

bool parseJson(const std::string& text, JsonValue* out, std::string* error) {
  *out = JsonValue();
  if (!isUtf8(text)) {
    *error = "not UTF-8";
    return false;
  }
  return Reader(text, false).document(out, error);
}

bool parseJsonTolerant(const std::string& text, JsonValue* out, std::string* error) {
  *out = JsonValue();
  if (!isUtf8(text)) {
    *error = "not UTF-8";
    return false;
  }
  return Reader(text, true).document(out, error);
}

void appendJsonString(const std::string& utf8, std::string* out) {
  out->push_back('"');
  for (char ch : utf8) {
    unsigned char c = static_cast<unsigned char>(ch);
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
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out->append(buf);
        } else {
          out->push_back(ch);
        }
    }
  }
  out->push_back('"');
}

std::string writeJson(const JsonValue& value) {
  std::string out;
  writeValue(value, &out);
  return out;
}

bool jsonInt32(const JsonValue& value, int* out) {
  int32_t v = 0;
  if (value.type != JsonValue::Type::Number || !tools::parseInt32(value.text, INT32_MIN, INT32_MAX, &v))
    return false;
  *out = v;
  return true;
}

}  // namespace tools
