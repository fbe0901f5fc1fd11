// Conversion between UTF-8 and GBK (code page 936) for the tools: the
// simulator keeps its data file in UTF-8 and sends GBK as a platform does;
// the monitor shows the library's GBK texts on a UTF-8 terminal.
#ifndef SDK4200_TOOLS_GBK_TEXT_H
#define SDK4200_TOOLS_GBK_TEXT_H

#include <string>

namespace tools {

// Strict: false when `utf8` holds a byte sequence that is not UTF-8 or a
// character that GBK lacks; `gbk` is then unspecified.
bool utf8ToGbk(const std::string& utf8, std::string* gbk);

// What gbkToUtf8 makes of a byte that does not start a valid GBK character.
enum class InvalidGbk {
  ShowHex,     // the four characters \xNN, for a terminal
  Replacement  // U+FFFD, so that the result is text a JSON or XML parser takes
};

// Lenient, for display: an invalid byte is shown as `invalid` says and the
// conversion goes on with the next byte.
std::string gbkToUtf8(const std::string& gbk, InvalidGbk invalid = InvalidGbk::ShowHex);

}  // namespace tools

#endif  // SDK4200_TOOLS_GBK_TEXT_H
