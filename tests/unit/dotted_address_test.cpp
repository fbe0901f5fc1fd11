#include <gtest/gtest.h>

#include "transport/client.h"

TEST(DottedAddress, OnlyFourDecimalPartsUpTo255Parse) {
  const struct {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"127.0.0.1", true, 0x7F000001},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"10.20.30.40", true, 0x0A141E28},
      {"256.1.1.1", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1..2.3", false, 0},
      {" 1.2.3.4", false, 0},
      {"1.2.3.4 ", false, 0},
      {"0001.2.3.4", false, 0},
      {"a.b.c.d", false, 0},
      {"", false, 0},
      {"-1.2.3.4", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(c.ok, parseDottedIPv4(c.text, &v)) << c.text;
    // For a refused text only the return value is checked, not what the output holds.
    if (c.ok) {
      EXPECT_EQ(c.value, v) << c.text;
    }
  }
  uint32_t v;
  EXPECT_FALSE(parseDottedIPv4(nullptr, &v));
}
