// GBK to UTF-8 by table: the system's converter is asked once per code, the
// first time a text is converted, so that every later text costs a lookup
// per character and both systems give the same answer for the same table.
#include <cstdint>
#include <cstring>

#include "platform/platform.h"

namespace plat {

namespace {

constexpr int kLeads = 0xFE - 0x81 + 1;  // 126
constexpr int kTrails = 256;             // indexed by the trail byte itself

struct GbkTable {
  uint16_t pair[kLeads][kTrails];  // 0: unassigned
  uint16_t single[128];            // bytes 0x80..0xFF alone
  GbkTable() : pair{}, single{} { systemGbkChars(pair, single); }
};

// In the library's own storage (64 KiB), so that an unload takes it along.
const GbkTable& table() {
  static const GbkTable t;
  return t;
}

char* putUtf8(char* out, uint32_t c) {
  if (c < 0x80) {
    *out++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *out++ = static_cast<char>(0xC0 | (c >> 6));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out++ = static_cast<char>(0xE0 | (c >> 12));
    *out++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

}  // namespace

int32_t gbkToUtf8(const char* in, int32_t n, char* out) {
  const GbkTable& t = table();
  const auto* p = reinterpret_cast<const unsigned char*>(in);
  char* o = out;
  for (int32_t i = 0; i < n;) {
    // Most of a text is ASCII (the JSON or XML around the fields): eight
    // bytes at a time while none has its top bit set.
    while (n - i >= 8) {
      uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      std::memcpy(o, &word, sizeof word);
      o += 8;
      i += 8;
    }
    if (i >= n) break;
    unsigned char b = p[i];
    if (b < 0x80) {
      *o++ = static_cast<char>(b);
      ++i;
      continue;
    }
    uint16_t c = 0;
    if (b >= 0x81 && b <= 0xFE && i + 1 < n) c = t.pair[b - 0x81][p[i + 1]];
    if (c != 0) {
      // A code the system decodes to a surrogate half would be no UTF-8.
      o = putUtf8(o, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
      i += 2;
      continue;
    }
    c = t.single[b - 0x80];
    o = putUtf8(o, c != 0 && !(c >= 0xD800 && c <= 0xDFFF) ? c : 0xFFFD);
    ++i;
  }
  *o = '\0';
  return static_cast<int32_t>(o - out);
}

}  // namespace plat
