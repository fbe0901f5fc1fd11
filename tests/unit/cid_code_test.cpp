#include <gtest/gtest.h>

#include "transport/client.h"

TEST(CidCode, ThreeHexDigitsOfTheLow12Bits) {
  plat::Lock lifecycle;
  CSocketClt client(lifecycle);
  const struct {
    uint8_t lo, hi;
    const char* text;
  } cases[] = {{0x30, 0x01, "130"},
               {0xAB, 0xCD, "DAB"},
               {0x30, 0x11, "130"},
               {0x00, 0x00, "000"},
               {0xFF, 0xFF, "FFF"}};
  for (const auto& c : cases) {
    uint8_t code[2] = {c.lo, c.hi};
    EXPECT_STREQ(c.text, client.formatCidCode(code));
  }
  EXPECT_STREQ("", client.formatCidCode(nullptr));
}
