// GBK to UTF-8 as the instance interface hands its texts over: assigned
// characters as the system's converter has them, every other byte as
// U+FFFD without losing the byte after it. (Which pairs are assigned is the
// system's: Windows gives the user-defined ranges private-use characters,
// glibc gives them none.)
#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace {

std::string toUtf8(const std::string& gbk) {
  std::string out(3 * gbk.size() + 1, '\x7f');
  int32_t n = plat::gbkToUtf8(gbk.data(), static_cast<int32_t>(gbk.size()), &out[0]);
  EXPECT_EQ('\0', out[static_cast<size_t>(n)]);
  out.resize(static_cast<size_t>(n));
  return out;
}

TEST(GbkToUtf8, AssignedCharactersAndEveryKindOfStrayByte) {
  const std::string kReplacement = "\xEF\xBF\xBD";
  struct Case {
    std::string gbk;
    std::string utf8;
  } cases[] = {
      {"", ""},
      {"plain ASCII {\"a\":1}\t", "plain ASCII {\"a\":1}\t"},
      {"\xBE\xAF\xB8\xE6", "\xE8\xAD\xA6\xE5\x91\x8A"},                                          // 警告
      {"\xD2\xD1\xBE\xAD\xC1\xAC\xBD\xD3", "\xE5\xB7\xB2\xE7\xBB\x8F\xE8\xBF\x9E\xE6\x8E\xA5"},  // 已经连接
      {"\x81\x40", "\xE4\xB8\x82"},
      {"0123456789\xBE\xAF"
       "abcdefgh\xBE",
       "0123456789\xE8\xAD\xA6"
       "abcdefgh\xEF\xBF\xBD"},  // runs of ASCII                   // the first pair: U+4E02
      {std::string("a\xBE", 2), "a" + kReplacement},  // a lead at the end
      {"\xBE\x7F"
       "b",
       kReplacement + "\x7F"
                      "b"},                                  // 0x7F is no trail: read again
      {"\xBE\"x", kReplacement + "\"x"},                     // nor is a quote
      {"\xBE\x20\xBE\xAF", kReplacement + " \xE8\xAD\xA6"},  // the byte after a stray lead is kept
      {"\xFF"
       "c",
       kReplacement + "c"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.utf8, toUtf8(c.gbk)) << "GBK bytes of length " << c.gbk.size();
}

// Every pair that starts with an assigned lead and an assigned trail
// converts to exactly one character of 1 to 3 bytes, or to U+FFFD and a
// second look at the trail: the output is always well-formed UTF-8.
TEST(GbkToUtf8, EveryTwoByteInputIsWellFormedUtf8) {
  for (int lead = 0x80; lead <= 0xFF; ++lead) {
    for (int trail = 0x00; trail <= 0xFF; ++trail) {
      std::string gbk{static_cast<char>(lead), static_cast<char>(trail)};
      std::string utf8 = toUtf8(gbk);
      for (size_t i = 0; i < utf8.size();) {
        auto b = static_cast<unsigned char>(utf8[i]);
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 0;
        ASSERT_NE(0u, len) << std::hex << lead << " " << trail;
        ASSERT_LE(i + len, utf8.size()) << std::hex << lead << " " << trail;
        for (size_t k = 1; k < len; ++k)
          ASSERT_EQ(0x80, static_cast<unsigned char>(utf8[i + k]) & 0xC0) << std::hex << lead << " " << trail;
        i += len;
      }
    }
  }
}

}  // namespace
