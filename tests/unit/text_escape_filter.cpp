// Runs the text writers over fields read from stdin, so that a script can
// read what they write with a real GBK decoder and real parsers.
//
// In: records of one byte (the field's width) and the field's bytes.
// Out: for each record, the JSON text and the XML text, each as a 4-byte
// little-endian length and the bytes.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "host/text_escape.h"

namespace {

void put(const char* begin, const char* end) {
  auto n = static_cast<uint32_t>(end - begin);
  unsigned char length[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                             static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  std::fwrite(length, 1, 4, stdout);
  std::fwrite(begin, 1, n, stdout);
}

}  // namespace

int main() {
  std::vector<char> field(255);
  std::vector<char> out(255 * kMaxEscapedBytesPerByte);
  int width;
  while ((width = std::getchar()) != EOF) {
    auto w = static_cast<size_t>(width);
    if (std::fread(field.data(), 1, w, stdin) != w) return 1;
    put(out.data(), writeJsonText(out.data(), field.data(), w));
    put(out.data(), writeXmlText(out.data(), field.data(), w));
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}
