#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "host/text_escape.h"

namespace {

// The field is given with its width: a value that fills its width has no NUL.
struct Case {
  const char* name;
  std::string field;
  size_t width;
  std::string json;
  std::string xml;
};

std::string written(char* (*write)(char*, const char*, size_t), const std::string& field, size_t width) {
  std::string padded = field;
  padded.resize(width, '\0');
  char out[32 * kMaxEscapedBytesPerByte + 1];
  char* end = write(out, padded.data(), width);
  return std::string(out, end);
}

std::string repeat(const std::string& s, int times) {
  std::string out;
  while (times-- > 0) out += s;
  return out;
}

// 乗 (0x81 0x5C) and 表 (0xB1 0xED) in GBK; the first one's trail byte is
// the ASCII backslash, the second one's is no ASCII byte at all.
#define GBK_5C "\x81\x5C"
#define GBK_BIAO "\xB1\xED"
// Double-byte characters whose trail bytes are the letters 'A' and 'z'.
#define GBK_A \
  "\x81"      \
  "A"
#define GBK_Z \
  "\x81"      \
  "z"
// Pairs the GBK table does not assign: a decoder with replacement drops
// the lead byte and reads 0x5C as a backslash, and 0xFA as the lead byte
// of what follows. The user-defined 0xAA 0xA1 is one of the second kind.
#define UNASSIGNED_5C "\xA1\x5C"
#define UNASSIGNED_FA "\xD7\xFA"
#define USER_DEFINED "\xAA\xA1"

}  // namespace

TEST(TextEscape, HostileValuesInBothForms) {
  const Case cases[] = {
      {"plain text stays", "fire 10.0.0.1", 32, "fire 10.0.0.1", "fire 10.0.0.1"},
      {"GBK stays", GBK_BIAO GBK_BIAO, 32, GBK_BIAO GBK_BIAO, GBK_BIAO GBK_BIAO},
      {"quotes", "say \"hi\" 'x'", 32, "say \\\"hi\\\" 'x'", "say \"hi\" 'x'"},
      {"backslash", "a\\b", 32, "a\\\\b", "a\\b"},
      {"GBK trail byte 0x5C is no backslash", GBK_5C "\"", 32, GBK_5C "\\\"", GBK_5C "\""},
      {"GBK trail bytes among ASCII letters", GBK_A GBK_Z, 32, GBK_A GBK_Z, GBK_A GBK_Z},
      {"markup", "<b>&amp;</b>", 32, "<b>&amp;</b>", "&lt;b&gt;&amp;amp;&lt;/b&gt;"},
      {"end of a CDATA section", "]]>", 32, "]]>", "]]&gt;"},
      {"named control characters", "\b\f\n\r\t", 32, "\\b\\f\\n\\r\\t", "??\n&#13;\t"},
      {"other control characters", "\x01\x1F\x7F", 32, "\\u0001\\u001f\x7F", "??\x7F"},
      {"lead byte before ASCII", "\x81\"", 32, "?\\\"", "?\""},
      {"lead byte before DEL", "\x81\x7F", 32, "?\x7F", "?\x7F"},
      {"lead byte cut by the field's end", "abcdefg\x81", 8, "abcdefg?", "abcdefg?"},
      {"lead byte before the NUL", "ab\x81", 8, "ab?", "ab?"},
      {"single-byte 0x80 and 0xFF stay", "\x80\xFF", 32, "\x80\xFF", "\x80\xFF"},
      // JSON only: XML's markup bytes are never a trail byte.
      {"unassigned pair ending in 0x5C",
       UNASSIGNED_5C "\""
                     "\xFE\x5C",
       32, "?\\\"?",
       UNASSIGNED_5C "\""
                     "\xFE\x5C"},
      {"assigned pair with a lead of those", "\xA1\xA1\xFE\x4F\"", 32, "\xA1\xA1\xFE\x4F\\\"",
       "\xA1\xA1\xFE\x4F\""},
      {"unassigned pair before an escape", UNASSIGNED_FA "\\", 32, "?\\\\", UNASSIGNED_FA "\\"},
      {"unassigned pair before a character", USER_DEFINED GBK_BIAO, 32, "?" GBK_BIAO, USER_DEFINED GBK_BIAO},
      {"unassigned pair left in place", UNASSIGNED_FA "a" USER_DEFINED, 32, UNASSIGNED_FA "a" USER_DEFINED,
       UNASSIGNED_FA "a" USER_DEFINED},
      // 0xA1 0x5C is no pair either: the decoder drops 0xA1 and reads the escape.
      {"unassigned pair whose trail cannot take the escape", "\xAA\xA1\\", 32, "\xAA\xA1\\\\", "\xAA\xA1\\"},
      // The width applies to the platform's bytes, not to the escaped text.
      {"full field escaped past its width", std::string(8, '"'), 8, repeat("\\\"", 8), std::string(8, '"')},
      {"nothing past the width", "abcdefgh<", 8, "abcdefgh", "abcdefgh"},
      {"empty", "", 16, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.json, written(writeJsonText, c.field, c.width));
    EXPECT_EQ(c.xml, written(writeXmlText, c.field, c.width));
  }
}

TEST(TextEscape, NoByteTakesMoreThanTheBound) {
  // Every single byte on its own, and every lead byte with every byte after it.
  size_t longest = 0;
  for (int a = 1; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      char field[2] = {static_cast<char>(a), static_cast<char>(b)};
      for (auto write : {writeJsonText, writeXmlText}) {
        char out[2 * kMaxEscapedBytesPerByte];
        size_t n = static_cast<size_t>(write(out, field, 2) - out);
        longest = std::max(longest, n);
        ASSERT_LE(n, 2 * kMaxEscapedBytesPerByte) << a << " " << b;
      }
    }
  }
  EXPECT_EQ(2 * kMaxEscapedBytesPerByte, longest) << "the bound is the real worst case";
}
