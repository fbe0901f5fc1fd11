#include "host/text_escape.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr bool isLeadByte(uint8_t b) { return b >= 0x81 && b <= 0xFE; }
constexpr bool isTrailByte(uint8_t b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }

const char kHex[] = "0123456789abcdef";

char* putJsonByte(char* out, uint8_t b) {
  const char* named = nullptr;
  switch (b) {
    case '"':
      named = "\\\"";
      break;
    case '\\':
      named = "\\\\";
      break;
    case '\b':
      named = "\\b";
      break;
    case '\f':
      named = "\\f";
      break;
    case '\n':
      named = "\\n";
      break;
    case '\r':
      named = "\\r";
      break;
    case '\t':
      named = "\\t";
      break;
    default:
      break;
  }
  if (named) {
    *out++ = named[0];
    *out++ = named[1];
  } else if (b < 0x20) {
    std::memcpy(out, "\\u00", 4);
    out[4] = kHex[b >> 4];
    out[5] = kHex[b & 0x0F];
    out += 6;
  } else {
    *out++ = static_cast<char>(b);
  }
  return out;
}

template <size_t N>
char* put(char* out, const char (&s)[N]) {
  std::memcpy(out, s, N - 1);
  return out + N - 1;
}

char* putXmlByte(char* out, uint8_t b) {
  switch (b) {
    case '<':
      return put(out, "&lt;");
    case '>':
      return put(out, "&gt;");
    case '&':
      return put(out, "&amp;");
    case '\r':
      return put(out, "&#13;");
    case '\t':
    case '\n':
      break;
    default:
      if (b < 0x20) b = '?';
      break;
  }
  *out++ = static_cast<char>(b);
  return out;
}

// What writeText does with a byte met where a character starts: copy it
// as it is, take it with its trail byte, or hand it to the form's writer.
enum ByteClass : uint8_t { kCopy, kLead, kSpecial };

struct ByteClasses {
  ByteClass of[256];
};

constexpr ByteClasses makeClasses(const char* special) {
  ByteClasses c{};
  for (int b = 0; b < 256; ++b)
    c.of[b] = b < 0x20 ? kSpecial : isLeadByte(static_cast<uint8_t>(b)) ? kLead : kCopy;
  for (const char* p = special; *p; ++p) c.of[static_cast<uint8_t>(*p)] = kSpecial;
  return c;
}

// Every control character is special in both forms: XML's writer keeps
// tab and line feed as they are.
constexpr ByteClasses kJsonClasses = makeClasses("\"\\");
constexpr ByteClasses kXmlClasses = makeClasses("<>&");

// One table lookup per byte, in place of a test of each special byte:
// this runs for every text field of every message.
template <char* (*PutByte)(char*, uint8_t), const ByteClasses& Classes>
char* writeText(char* out, const char* field, size_t width) {
  const void* nul = std::memchr(field, '\0', width);
  size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : width;
  const auto* s = reinterpret_cast<const uint8_t*>(field);
  size_t i = 0;
  while (i < n) {
    uint8_t b = s[i];
    ByteClass c = Classes.of[b];
    if (c == kCopy) {
      *out++ = static_cast<char>(b);
      ++i;
    } else if (c == kSpecial) {
      out = PutByte(out, b);
      ++i;
    } else if (i + 1 < n && isTrailByte(s[i + 1])) {
      *out++ = static_cast<char>(b);
      *out++ = static_cast<char>(s[i + 1]);
      i += 2;
    } else {
      *out++ = '?';
      ++i;
    }
  }
  return out;
}

}  // namespace

char* writeJsonText(char* out, const char* field, size_t width) {
  return writeText<putJsonByte, kJsonClasses>(out, field, width);
}

char* writeXmlText(char* out, const char* field, size_t width) {
  return writeText<putXmlByte, kXmlClasses>(out, field, width);
}
