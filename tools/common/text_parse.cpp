#include "text_parse.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace tools {

bool parseInt(const std::string& text, int64_t min, int64_t max, int64_t* out) {
  // strtoll would skip leading blanks; a number here has none.
  if (text.empty() || text.size() > 20 || std::isspace(static_cast<unsigned char>(text[0]))) return false;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(begin, &end, 10);
  if (errno != 0 || end == begin || *end != '\0') return false;
  if (v < min || v > max) return false;
  *out = static_cast<int64_t>(v);
  return true;
}

bool parseInt32(const std::string& text, int32_t min, int32_t max, int32_t* out) {
  int64_t v = 0;
  if (!parseInt(text, min, max, &v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool isDottedIpv4(const std::string& text) {
  int parts = 0;
  size_t at = 0;
  for (;;) {
    size_t dot = text.find('.', at);
    std::string part = text.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    int32_t v = 0;
    bool digitsOnly =
        !part.empty() && part.size() <= 3 && part.find_first_not_of("0123456789") == std::string::npos;
    if (!digitsOnly || !parseInt32(part, 0, 255, &v) || ++parts > 4) return false;
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return parts == 4;
}

}  // namespace tools
