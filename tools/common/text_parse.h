// Whole-text parsing of numbers and addresses for the tools' arguments,
// commands and files.
#ifndef SDK4200_TOOLS_TEXT_PARSE_H
#define SDK4200_TOOLS_TEXT_PARSE_H

#include <cstdint>
#include <string>

namespace tools {

// True when text is a decimal integer (optional sign, nothing else) within
// [min, max]; then stores it.
bool parseInt(const std::string& text, int64_t min, int64_t max, int64_t* out);

// The same for a signed 32-bit value within [min, max].
bool parseInt32(const std::string& text, int32_t min, int32_t max, int32_t* out);

// Four numbers 0..255 with dots between them, nothing else: 127.0.0.1.
bool isDottedIpv4(const std::string& text);

}  // namespace tools

#endif  // SDK4200_TOOLS_TEXT_PARSE_H
