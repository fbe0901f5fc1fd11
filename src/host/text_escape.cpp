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

// Pairs of a lead and a trail byte that the GBK table has no character
// for: the user-defined rows and the gaps among the symbols. A host's
// decoder with replacement (Python's, iconv's) replaces only the lead byte
// of such a pair and reads its trail byte again, as a character of its own
// or as the lead byte of the next character.
struct PairRange {
  uint8_t leadFirst, leadLast, trailFirst, trailLast;
};

constexpr PairRange kUnassignedPairs[] = {
    {0xA1, 0xA7, 0x40, 0xA0}, {0xA2, 0xA2, 0xAB, 0xB0}, {0xA2, 0xA2, 0xE3, 0xE4}, {0xA2, 0xA2, 0xEF, 0xF0},
    {0xA2, 0xA2, 0xFD, 0xFE}, {0xA4, 0xA4, 0xF4, 0xFE}, {0xA5, 0xA5, 0xF7, 0xFE}, {0xA6, 0xA6, 0xB9, 0xC0},
    {0xA6, 0xA6, 0xD9, 0xDF}, {0xA6, 0xA6, 0xEC, 0xED}, {0xA6, 0xA6, 0xF3, 0xF3}, {0xA6, 0xA6, 0xF6, 0xFE},
    {0xA7, 0xA7, 0xC2, 0xD0}, {0xA7, 0xA7, 0xF2, 0xFE}, {0xA8, 0xA8, 0x96, 0xA0}, {0xA8, 0xA8, 0xBC, 0xBC},
    {0xA8, 0xA8, 0xBF, 0xBF}, {0xA8, 0xA8, 0xC1, 0xC4}, {0xA8, 0xA8, 0xEA, 0xFE}, {0xA9, 0xA9, 0x58, 0x58},
    {0xA9, 0xA9, 0x5B, 0x5B}, {0xA9, 0xA9, 0x5D, 0x5F}, {0xA9, 0xA9, 0x89, 0x95}, {0xA9, 0xA9, 0x97, 0xA3},
    {0xA9, 0xA9, 0xF0, 0xFE}, {0xAA, 0xAF, 0xA1, 0xFE}, {0xD7, 0xD7, 0xFA, 0xFE}, {0xF8, 0xFD, 0xA1, 0xFE},
    {0xFE, 0xFE, 0x50, 0xFE},
};

// What each lead byte makes with each byte after it: a valid pair, and a
// pair the table has a character for. One byte per pair, indexed by the
// two bytes themselves, so that a pair costs one lookup (64 KiB, of which
// a text touches the rows of its own lead bytes).
enum PairFlag : uint8_t { kValidPair = 1, kAssignedPair = 2 };

struct PairTable {
  uint8_t of[256][256];
};

constexpr PairTable makePairs() {
  PairTable t{};
  for (int lead = 0x81; lead <= 0xFE; ++lead)
    for (int trail = 0x40; trail <= 0xFE; ++trail)
      if (isTrailByte(static_cast<uint8_t>(trail))) t.of[lead][trail] = kValidPair | kAssignedPair;
  for (const PairRange& r : kUnassignedPairs)
    for (int lead = r.leadFirst; lead <= r.leadLast; ++lead)
      for (int trail = r.trailFirst; trail <= r.trailLast; ++trail)
        t.of[lead][trail] &= static_cast<uint8_t>(~kAssignedPair);
  return t;
}

constexpr PairTable kPairs = makePairs();

bool pairIs(uint8_t flags, uint8_t lead, uint8_t trail) { return kPairs.of[lead][trail] & flags; }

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

// Whether a decoder that drops the lead byte of the unassigned pair at
// s[i] and reads its trail byte again still reads a JSON escape as one.
// Read again, 0x5C is a backslash that escapes the next byte (or the
// closing quote); a lead byte would take the backslash of the escape
// written next, or the lead byte of the character written next, and so
// leave that character's trail byte to be read on its own.
bool decoderStaysInStep(const uint8_t* s, size_t i, size_t n) {
  uint8_t held = s[i + 1];
  if (held == '\\') return false;
  if (!isLeadByte(held) || i + 2 >= n) return true;
  uint8_t next = s[i + 2];
  ByteClass c = kJsonClasses.of[next];
  if (c == kSpecial) return !isAssignedGbkPair(held, '\\');
  if (c == kCopy || i + 3 >= n || !isTrailByte(s[i + 3])) return true;
  return !isAssignedGbkPair(held, next);
}

// A lead byte without its trail byte is written as '?', and so is a pair
// the table does not assign (a lead byte is never one, nor is a byte that
// cannot be a trail byte) where the decoder would not stay in step.
// Rare, and kept out of the loop that copies the common characters.
struct Taken {
  size_t written, read;
};

[[gnu::noinline, gnu::cold]] Taken putRareLead(char* out, const uint8_t* s, size_t i, size_t n) {
  if (i + 1 < n && isTrailByte(s[i + 1])) {
    if (!decoderStaysInStep(s, i, n)) {
      out[0] = '?';
      return {1, 2};
    }
    out[0] = static_cast<char>(s[i]);
    out[1] = static_cast<char>(s[i + 1]);
    return {2, 2};
  }
  out[0] = '?';
  return {1, 1};
}

// One table lookup per byte, in place of a test of each special byte,
// and one per pair: this runs for every text field of every message. Only
// JSON passes just the assigned pairs at once, since each of its escapes
// starts with a backslash; XML's markup bytes are never a trail byte, so a
// decoder out of step cannot take one.
template <char* (*PutByte)(char*, uint8_t), const ByteClasses& Classes, uint8_t PassingPairs>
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
    } else if (i + 1 < n && pairIs(PassingPairs, b, s[i + 1])) {
      *out++ = static_cast<char>(b);
      *out++ = static_cast<char>(s[i + 1]);
      i += 2;
    } else {
      Taken took = putRareLead(out, s, i, n);
      out += took.written;
      i += took.read;
    }
  }
  return out;
}

}  // namespace

bool isAssignedGbkPair(unsigned char lead, unsigned char trail) {
  return kPairs.of[lead][trail] & kAssignedPair;
}

char* writeJsonText(char* out, const char* field, size_t width) {
  return writeText<putJsonByte, kJsonClasses, kAssignedPair>(out, field, width);
}

char* writeXmlText(char* out, const char* field, size_t width) {
  return writeText<putXmlByte, kXmlClasses, kValidPair>(out, field, width);
}
