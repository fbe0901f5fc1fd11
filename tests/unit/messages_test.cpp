/*
 * Compares the texts of the system, alarm, machine and cidinfo formatters with literals or exact
 * lengths, in form 1 (JSON) and form 2 (XML). Each formatter fills a buffer of
 * kMaxFormattedMessage bytes and returns the text's length, from which the tests build the string
 * they compare. Text fields are fixed-width arrays that need not end in a NUL, so several inputs
 * fill a field completely. The worst-case test ties the formatters to the buffer size: a longer
 * template or a wider field must still pass it.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "host/messages.h"

namespace {

// The returned length must equal strlen, so the formatter writes a NUL and leaves it out of the
// count. The buffer starts uninitialised, so that NUL cannot be there by chance.
std::string system(int form, int status) {
  char buf[kMaxFormattedMessage];
  int32_t n = formatSystemMessage(buf, form, status);
  EXPECT_EQ(n, static_cast<int32_t>(std::strlen(buf)));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

TEST(Messages, SystemTextsHaveTheirExactLengthsAndGbkInfo) {
  const struct {
    int form, status;
    // Counts bytes, not characters. From status 1 to -1 the info shrinks from 16 bytes to 12 and
    // the number grows by one, so 57 becomes 54 and 131 becomes 128.
    size_t length;
    const char* info;
  } cases[] = {
      {1, 1, 57, "\xD2\xD1\xBE\xAD\xC1\xAC\xBD\xD3\xB9\xDC\xC0\xED\xC6\xBD\xCC\xA8"},
      {2, 1, 131, "\xD2\xD1\xBE\xAD\xC1\xAC\xBD\xD3\xB9\xDC\xC0\xED\xC6\xBD\xCC\xA8"},
      {1, 0, 57, "\xD2\xD1\xBE\xAD\xB6\xCF\xBF\xAA\xB9\xDC\xC0\xED\xC6\xBD\xCC\xA8"},
      {2, 0, 131, "\xD2\xD1\xBE\xAD\xB6\xCF\xBF\xAA\xB9\xDC\xC0\xED\xC6\xBD\xCC\xA8"},
      {1, -1, 54, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xCF\xFB\xCF\xA2"},
      {2, -1, 128, "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xCF\xFB\xCF\xA2"},
  };
  for (const auto& c : cases) {
    std::string text = system(c.form, c.status);
    EXPECT_EQ(c.length, text.size()) << text;
    EXPECT_NE(std::string::npos, text.find(c.info)) << text;
  }
  EXPECT_EQ(
      "{\"message\":\"system\",\"status\":-1,\"info\":\"\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xCF\xFB\xCF\xA2\"}",
      system(1, -1));
  EXPECT_EQ(system(2, 1), system(7, 1)) << "any form but 1 is XML";
}

TEST(Messages, AlarmFillsBothTemplatesInOrderWithBoundedEscapedFields) {
  char ip[32];
  std::memset(ip, 'a', sizeof ip);  // no NUL: the whole field, nothing beyond
  // The rest of the array is zero, so the text stops at the first NUL and gives "130", not eight
  // bytes.
  char code[8] = {'1', '3', '0'};
  char type[16] = "fire";
  // Holds characters special to either form. JSON must escape the quotes and leave <&> alone; XML
  // must do the reverse.
  char memo[32] = "say \"hi\" <&>";
  AlarmFields f{INT32_MIN, -2, ip, -4200, 1, 0, code, -3, type, memo, 255, 0};
  char buf[kMaxFormattedMessage];
  int32_t n = formatAlarmMessage(buf, 1, f);
  std::string a32(32, 'a');
  EXPECT_EQ("{\"message\":\"alarm\",\"commtype\":-2147483648,\"connect\":-2,\"ip\":\"" + a32 +
                "\",\"port\":-4200,\"eventflag\":1,\"eventtriger\":0,\"cidcode\":\"130\",\"cidlevel\":-3,"
                "\"cidtype\":\"fire\",\"cidmemo\":\"say \\\"hi\\\" <&>\",\"partcode\":255,\"guardcode\":0}",
            std::string(buf, static_cast<size_t>(n)));
  n = formatAlarmMessage(buf, 2, f);
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Response><message>alarm</message><commtype>-2147483648"
      "</commtype><connect>-2</connect><ip>" +
          a32 +
          "</ip><port>-4200</port><eventflag>1</eventflag><eventtriger>0</eventtriger><cidcode>130</cidcode>"
          "<cidlevel>-3</cidlevel><cidtype>fire</cidtype><cidmemo>say \"hi\" "
          "&lt;&amp;&gt;</cidmemo><partcode>255"
          "</partcode><guardcode>0</guardcode></Response>",
      std::string(buf, static_cast<size_t>(n)));
}

TEST(Messages, WorstCaseTextsFitTheFormattedBound) {
  // Every text field full of the bytes that take the most room once escaped,
  // every number at its longest: each message is its template with empty
  // texts plus the escaped texts, and fits the bound with its NUL.
  char empty[32] = {};
  // Indexed by form - 1. No row contains a NUL, so a field that is read past its own width would
  // lengthen the message and break the sum below.
  char worst[2][32];
  std::memset(worst[0], '\x01', sizeof worst[0]);  // \u0001 in JSON
  std::memset(worst[1], '&', sizeof worst[1]);     // &amp; in XML
  const size_t growth[2] = {6, 5};
  for (int form : {1, 2}) {
    SCOPED_TRACE(form);
    const char* w = worst[form - 1];
    char buf[kMaxFormattedMessage];
    // The same 32-byte row serves fields of 32, 8, 16 and 32 bytes, 88 in all. That adds 88 * 6 =
    // 528 bytes in JSON and 88 * 5 = 440 in XML to the message with empty texts.
    AlarmFields a{INT32_MIN, INT32_MIN, w, INT32_MIN, 1, 1, w, INT32_MIN, w, w, 255, 255};
    AlarmFields a0{INT32_MIN, INT32_MIN, empty, INT32_MIN, 1, 1, empty, INT32_MIN, empty, empty, 255, 255};
    size_t bare = static_cast<size_t>(formatAlarmMessage(buf, form, a0));
    size_t n = static_cast<size_t>(formatAlarmMessage(buf, form, a));
    EXPECT_EQ(bare + (32 + 8 + 16 + 32) * growth[form - 1], n);
    // Strictly less, because the NUL needs a byte too.
    EXPECT_LT(n, kMaxFormattedMessage);
    MachineFields m{INT32_MIN, INT32_MIN, w, INT32_MIN, INT32_MIN};
    // The other two messages only have to stay shorter than the alarm, which has just been held to
    // the bound. They may overwrite buf, since n is already taken.
    EXPECT_LT(static_cast<size_t>(formatMachineMessage(buf, form, m)), n);
    CidInfoFields c{w, INT32_MIN, w, w};
    EXPECT_LT(static_cast<size_t>(formatCidInfoMessage(buf, form, c)), n);
  }
}

TEST(Messages, MachineAndCidInfoTemplates) {
  char ip[32] = "10.0.0.9";
  MachineFields m{3, 4, ip, 5000, -1};
  char buf[kMaxFormattedMessage];
  int32_t n = formatMachineMessage(buf, 1, m);
  EXPECT_EQ(
      "{\"message\":\"machine\",\"commtype\":3,\"connect\":4,\"ip\":\"10.0.0.9\",\"port\":5000,\"status\":-"
      "1}",
      std::string(buf, static_cast<size_t>(n)));
  n = formatMachineMessage(buf, 2, m);
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Response><message>machine</message><commtype>3</commtype>"
      "<connect>4</connect><ip>10.0.0.9</ip><port>5000</port><status>-1</status></Response>",
      std::string(buf, static_cast<size_t>(n)));

  // Fills all eight bytes without a NUL, so the text must end at 'H' by the field's width.
  char code[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
  char type[16] = "t";
  // An empty text keeps its place in the message: "" in JSON and an empty element in XML.
  char memo[32] = "";
  CidInfoFields c{code, 2, type, memo};
  n = formatCidInfoMessage(buf, 1, c);
  EXPECT_EQ(
      "{\"message\":\"cidinfo\",\"cidcode\":\"ABCDEFGH\",\"cidlevel\":2,\"cidtype\":\"t\",\"cidmemo\":\"\"}",
      std::string(buf, static_cast<size_t>(n)));
  n = formatCidInfoMessage(buf, 2, c);
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><Response><message>cidinfo</message><cidcode>ABCDEFGH"
      "</cidcode><cidlevel>2</cidlevel><cidtype>t</cidtype><cidmemo></cidmemo></Response>",
      std::string(buf, static_cast<size_t>(n)));
}
