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

// Lenient, for display: a byte that does not start a valid GBK character
// is shown as \xNN and the conversion goes on with the next byte.
std::string gbkToUtf8(const std::string& gbk);

}  // namespace tools

#endif  // SDK4200_TOOLS_GBK_TEXT_H
