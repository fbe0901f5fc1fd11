// Platform texts (machine addresses, CID codes, types and memos) written
// into a JSON string or an XML element, so that every message stays well
// formed whatever bytes the platform sent.
//
// The texts are GBK. A lead byte (0x81..0xFE) and the trail byte after it
// (0x40..0x7E, 0x80..0xFE) are one character and pass unchanged, even when
// the trail byte looks like an ASCII '\' or letter; only single-byte
// characters are ever escaped. A lead byte without a valid trail byte
// (cut off by the field's end, or followed by an ASCII character) is
// written as '?': left alone it would swallow the next byte, an escape's
// backslash or a closing quote, in the host's decoder.
//
// A pair that the GBK table does not assign (a user-defined character, a
// gap among the symbols) passes too, except in JSON where the host's
// decoder would read an escape wrongly: such a decoder, with replacement,
// drops the lead byte alone and reads the trail byte again. So in JSON
// the pair is written as '?' when its trail byte is 0x5C (read again, a
// backslash that would escape the next byte or the closing quote), and
// when its trail byte, read again as a lead byte, would take the next
// escape's backslash or the lead byte of the character after it.
//
// JSON: '"' and '\' get a backslash; control characters become \b \f \n
// \r \t or \u00XX. XML (element text): '<', '>' and '&' become entities, a
// carriage return becomes &#13; so that a parser keeps it, tab and line
// feed stay, and the other control characters, which XML 1.0 cannot carry
// at all, become '?'. Quotes need nothing in element text.
#ifndef SDK4200_HOST_TEXT_ESCAPE_H
#define SDK4200_HOST_TEXT_ESCAPE_H

#include <cstddef>

// The most bytes one byte of a value can take once written (\u00XX).
constexpr size_t kMaxEscapedBytesPerByte = 6;

// Each writes the field's value, its bytes up to the first NUL and never
// past width, and returns the end of what it wrote (no NUL). out has room
// for width * kMaxEscapedBytesPerByte bytes.
char* writeJsonText(char* out, const char* field, size_t width);
char* writeXmlText(char* out, const char* field, size_t width);

// Whether the GBK table has a character for this lead and trail byte.
bool isAssignedGbkPair(unsigned char lead, unsigned char trail);

#endif  // SDK4200_HOST_TEXT_ESCAPE_H
