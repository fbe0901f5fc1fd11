#include "gbk_text.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <iconv.h>

#include <cerrno>
#endif

namespace tools {

namespace {

// Converts one piece of text in one direction. The only file of the tools
// that knows which system it runs on: iconv where the C library has it,
// the code page functions on Windows.
class Converter {
 public:
  explicit Converter(bool toGbk);
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  // Appends the converted text to out; false (out unchanged) when any part
  // of the input cannot be converted.
  bool convert(const char* in, size_t n, std::string* out);

 private:
#ifdef _WIN32
  bool toGbk_;
#else
  iconv_t cd_;
#endif
};

#ifdef _WIN32

constexpr UINT kGbkCodePage = 936;

Converter::Converter(bool toGbk) : toGbk_(toGbk) {}
Converter::~Converter() {}

bool Converter::convert(const char* in, size_t n, std::string* out) {
  if (n == 0) return true;
  UINT from = toGbk_ ? CP_UTF8 : kGbkCodePage;
  UINT to = toGbk_ ? kGbkCodePage : CP_UTF8;
  int wide = MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in, static_cast<int>(n), nullptr, 0);
  if (wide <= 0) return false;
  std::wstring w(static_cast<size_t>(wide), L'\0');
  MultiByteToWideChar(from, MB_ERR_INVALID_CHARS, in, static_cast<int>(n), &w[0], wide);
  BOOL usedDefault = FALSE;
  BOOL* usedDefaultOut = toGbk_ ? &usedDefault : nullptr;  // CP_UTF8 rejects the argument
  int bytes = WideCharToMultiByte(to, 0, w.data(), wide, nullptr, 0, nullptr, usedDefaultOut);
  if (bytes <= 0 || usedDefault) return false;
  std::string result(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(to, 0, w.data(), wide, &result[0], bytes, nullptr, usedDefaultOut);
  if (usedDefault) return false;
  out->append(result);
  return true;
}

#else

Converter::Converter(bool toGbk) : cd_(toGbk ? iconv_open("GBK", "UTF-8") : iconv_open("UTF-8", "GBK")) {}

Converter::~Converter() {
  if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
}

bool Converter::convert(const char* in, size_t n, std::string* out) {
  if (cd_ == reinterpret_cast<iconv_t>(-1)) return false;
  iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  std::string result;
  char buf[256];
  char* src = const_cast<char*>(in);  // iconv's signature, not a write
  size_t left = n;
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    size_t r = iconv(cd_, &src, &left, &dst, &room);
    result.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) return false;
  }
  out->append(result);
  return true;
}

#endif

void appendEscaped(unsigned char byte, std::string* out) {
  char esc[5];
  std::snprintf(esc, sizeof esc, "\\x%02X", byte);
  out->append(esc);
}

}  // namespace

bool utf8ToGbk(const std::string& utf8, std::string* gbk) {
  Converter converter(true);
  gbk->clear();
  return converter.convert(utf8.data(), utf8.size(), gbk);
}

std::string gbkToUtf8(const std::string& gbk, InvalidGbk invalid) {
  Converter converter(false);
  std::string out;
  out.reserve(gbk.size() * 3 / 2);
  size_t i = 0;
  while (i < gbk.size()) {
    auto byte = static_cast<unsigned char>(gbk[i]);
    if (byte < 0x80) {
      out.push_back(gbk[i++]);
      continue;
    }
    // A double-byte character: a lead byte 0x81..0xFE and one trail byte.
    if (byte >= 0x81 && byte <= 0xFE && i + 1 < gbk.size() && converter.convert(&gbk[i], 2, &out)) {
      i += 2;
      continue;
    }
    if (invalid == InvalidGbk::Replacement)
      out.append("\xEF\xBF\xBD");
    else
      appendEscaped(byte, &out);
    ++i;
  }
  return out;
}

}  // namespace tools
