#include "message_shape.h"

#include <cstring>

namespace fuzz {

namespace {

// Patterns: '#' a signed decimal number, '%' the digit 0 or 1, '&' three
// upper-case hexadecimal digits, '@' and two digits a platform text of at
// most that many bytes as the form writes it (see textUnit); any other byte
// stands for itself.
#define PROLOG "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
#define GBK_CONNECTED "\xD2\xD1\xBE\xAD\xC1\xAC\xBD\xD3\xB9\xDC\xC0\xED\xC6\xBD\xCC\xA8"
#define GBK_DISCONNECTED "\xD2\xD1\xBE\xAD\xB6\xCF\xBF\xAA\xB9\xDC\xC0\xED\xC6\xBD\xCC\xA8"
#define GBK_UNKNOWN "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xCF\xFB\xCF\xA2"

const char* const kAlarm[2] = {
    "{\"message\":\"alarm\",\"commtype\":#,\"connect\":#,\"ip\":\"@32\",\"port\":#,\"eventflag\":%,"
    "\"eventtriger\":%,\"cidcode\":\"&\",\"cidlevel\":#,\"cidtype\":\"@16\",\"cidmemo\":\"@32\",\"partcode\":"
    "#,"
    "\"guardcode\":#}",
    PROLOG
    "<Response><message>alarm</message><commtype>#</commtype><connect>#</connect><ip>@32</ip><port>#"
    "</port><eventflag>%</eventflag><eventtriger>%</eventtriger><cidcode>&</cidcode><cidlevel>#</cidlevel>"
    "<cidtype>@16</cidtype><cidmemo>@32</cidmemo><partcode>#</partcode><guardcode>#</guardcode></Response>"};
const char* const kMachine[2] = {
    "{\"message\":\"machine\",\"commtype\":#,\"connect\":#,\"ip\":\"@32\",\"port\":#,\"status\":#}", PROLOG
    "<Response><message>machine</message><commtype>#</commtype><connect>#</connect><ip>@32</ip><port>#"
    "</port><status>#</status></Response>"};
const char* const kUnknown[2] = {"{\"message\":\"system\",\"status\":-1,\"info\":\"" GBK_UNKNOWN "\"}", PROLOG
                                 "<Response><message>system</message><status>-1</status><info>" GBK_UNKNOWN
                                 "</info></Response>"};
const char* const kConnected[2] = {
    "{\"message\":\"system\",\"status\":1,\"info\":\"" GBK_CONNECTED "\"}",
    PROLOG "<Response><message>system</message><status>1</status><info>" GBK_CONNECTED "</info></Response>"};
const char* const kDisconnected[2] = {
    "{\"message\":\"system\",\"status\":0,\"info\":\"" GBK_DISCONNECTED "\"}", PROLOG
    "<Response><message>system</message><status>0</status><info>" GBK_DISCONNECTED "</info></Response>"};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); }

bool isLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool isTrail(unsigned char c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }

bool startsWith(const char* t, const char* end, const char* s) {
  size_t n = std::strlen(s);
  return static_cast<size_t>(end - t) >= n && std::memcmp(t, s, n) == 0;
}

// The length of the written form of one character of a platform text at t,
// and how many of the platform's bytes it stands for; 0 when t holds no
// well formed character of a value (a raw quote, markup, control
// character, a lead byte without its trail byte, the end).
size_t textUnit(const char* t, const char* end, int form, size_t* sourceBytes) {
  if (t == end) return 0;
  auto c = static_cast<unsigned char>(*t);
  *sourceBytes = 1;
  if (isLead(c)) {
    *sourceBytes = 2;
    return t + 1 < end && isTrail(static_cast<unsigned char>(t[1])) ? 2 : 0;
  }
  if (form == 1) {
    if (c == '\\') {
      if (t + 1 == end) return 0;
      if (std::strchr("\"\\bfnrt", t[1]) && t[1] != '\0') return 2;
      bool control = startsWith(t, end, "\\u000") || startsWith(t, end, "\\u001");
      if (!control || end - t < 6) return 0;
      char h = t[5];
      return isDigit(h) || (h >= 'a' && h <= 'f') ? 6 : 0;
    }
    return c == '"' || c < 0x20 ? 0 : 1;
  }
  for (const char* entity : {"&lt;", "&gt;", "&amp;", "&#13;"})
    if (startsWith(t, end, entity)) return std::strlen(entity);
  if (c == '<' || c == '>' || c == '&') return 0;
  return c < 0x20 && c != '\t' && c != '\n' ? 0 : 1;
}

bool matches(const char* p, const char* t, const char* end, int form) {
  for (; *p; ++p) {
    if (*p == '#') {
      if (t < end && *t == '-') ++t;
      if (t == end || !isDigit(*t)) return false;
      if (*t == '0') {
        ++t;  // no leading zeros
      } else {
        while (t < end && isDigit(*t)) ++t;
      }
    } else if (*p == '%') {
      if (t == end || (*t != '0' && *t != '1')) return false;
      ++t;
    } else if (*p == '&') {
      for (int i = 0; i < 3; ++i, ++t)
        if (t == end || !isHex(*t)) return false;
    } else if (*p == '@') {
      size_t width = static_cast<size_t>((p[1] - '0') * 10 + (p[2] - '0'));
      p += 3;
      // Every length the text may have; the pattern after it decides.
      size_t taken = 0;
      for (;;) {
        if (matches(p, t, end, form)) return true;
        size_t source = 0;
        size_t n = textUnit(t, end, form, &source);
        if (n == 0 || taken + source > width) return false;
        taken += source;
        t += n;
      }
    } else {
      if (t == end || *t != *p) return false;
      ++t;
    }
  }
  return t == end;
}

int index(int form) { return form == 1 ? 0 : 1; }

}  // namespace

bool hasShape(const std::string& text, Expect kind, int form) {
  const char* begin = text.data();
  const char* end = begin + text.size();
  switch (kind) {
    case Expect::Alarm:
      return matches(kAlarm[index(form)], begin, end, form);
    case Expect::Machine:
      return matches(kMachine[index(form)], begin, end, form);
    case Expect::Unknown:
      return text == kUnknown[index(form)];
    case Expect::Answer:
      return true;  // compared with the collected text by the caller
  }
  return false;
}

bool isSystemMessage(const std::string& text, SystemStatus status, int form) {
  return text == (status == SystemStatus::Connected ? kConnected : kDisconnected)[index(form)];
}

}  // namespace fuzz
