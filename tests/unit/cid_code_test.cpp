/*
 * Checks how the client turns a two-byte event code into text and when its dictionary methods take
 * effect, with no connection made: the link is played by setting bConnected directly.
 */
#include <gtest/gtest.h>

#include "transport/client.h"

// The low byte comes first: AB CD is 0xCDAB, whose low 12 bits read "DAB". The top four bits are
// dropped, so 0x1130 and 0x0130 both give "130". Null gives an empty text.
TEST(CidCode, ThreeHexDigitsOfTheLow12Bits) {
  LifecycleLock lifecycle;
  HostState host;
  CSocketClt client(lifecycle, host);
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

// The client's dictionary methods hold only while a link is up: while it is
// down each refuses and changes nothing.
TEST(CidCode, ClientDictionaryMethodsWorkOnlyWhileTheLinkIsUp) {
  LifecycleLock lifecycle;
  HostState host;
  CSocketClt client(lifecycle, host);
  CidRecord fire{"110", 1, "fire", "smoke detector"};
  CidRecord found{};

  EXPECT_EQ(0, client.addCidInfo("110", fire));
  // Only with the link up can a lookup show whether the refused add stored something anyway.
  client.bConnected.store(1);
  EXPECT_EQ(0, client.findCidInfo("110", &found)) << "stored while down";
  EXPECT_EQ(0, client.addCidInfo(nullptr, fire));

  ASSERT_EQ(1, client.addCidInfo("110", fire));
  ASSERT_EQ(1, client.findCidInfo("110", &found));
  EXPECT_STREQ("smoke detector", found.cidmemo);
  EXPECT_EQ(1, found.cidlevel);

  client.bConnected.store(0);
  EXPECT_EQ(0, client.removeCidInfo("110"));
  EXPECT_EQ(0, client.findCidInfo("110", &found));
  // The same check for the refused removal.
  client.bConnected.store(1);
  EXPECT_EQ(1, client.findCidInfo("110", &found)) << "removed while down";
  EXPECT_EQ(1, client.removeCidInfo("110"));
  EXPECT_EQ(0, client.findCidInfo("110", &found));
  EXPECT_EQ(0, client.findCidInfo(nullptr, &found));
  client.bConnected.store(0);
}
