#include "host/messages.h"

#include <cstring>

#include "host/text_escape.h"

namespace {

// Appends literals, numbers and bounded text fields; the caller's buffer
// is large enough for every message (kMaxFormattedMessage).
class TextWriter {
 public:
  explicit TextWriter(char* out) : begin_(out), p_(out) {}

  template <size_t N>
  TextWriter& lit(const char (&s)[N]) {
    std::memcpy(p_, s, N - 1);
    p_ += N - 1;
    return *this;
  }

  TextWriter& num(int32_t v) {
    char digits[10];
    int n = 0;
    // Work on the magnitude as unsigned so that INT32_MIN prints correctly.
    uint32_t u = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
    do {
      digits[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u != 0);
    if (v < 0) *p_++ = '-';
    while (n > 0) *p_++ = digits[--n];
    return *this;
  }

  // A fixed-width platform text as a JSON string's or an XML element's
  // content: its bytes up to the first NUL, at most width, escaped.
  TextWriter& json(const char* s, size_t width) {
    p_ = writeJsonText(p_, s, width);
    return *this;
  }
  TextWriter& xml(const char* s, size_t width) {
    p_ = writeXmlText(p_, s, width);
    return *this;
  }

  int32_t finish() {
    *p_ = '\0';
    return static_cast<int32_t>(p_ - begin_);
  }

 private:
  char* begin_;
  char* p_;
};

#define XML_PROLOG "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
// 已经连接管理平台, 已经断开管理平台, 未知错误消息 in GBK
#define INFO_CONNECTED "\xD2\xD1\xBE\xAD\xC1\xAC\xBD\xD3\xB9\xDC\xC0\xED\xC6\xBD\xCC\xA8"
#define INFO_DISCONNECTED "\xD2\xD1\xBE\xAD\xB6\xCF\xBF\xAA\xB9\xDC\xC0\xED\xC6\xBD\xCC\xA8"
#define INFO_UNKNOWN "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xCF\xFB\xCF\xA2"

}  // namespace

int32_t formatSystemMessage(char* out, int form, int status) {
  TextWriter w(out);
  bool json = form == EXPORT_JSON;
  switch (status) {
    case 1:
      json ? w.lit("{\"message\":\"system\",\"status\":1,\"info\":\"" INFO_CONNECTED "\"}")
           : w.lit(XML_PROLOG "<Response><message>system</message><status>1</status><info>" INFO_CONNECTED
                              "</info></Response>");
      break;
    case 0:
      json ? w.lit("{\"message\":\"system\",\"status\":0,\"info\":\"" INFO_DISCONNECTED "\"}")
           : w.lit(XML_PROLOG "<Response><message>system</message><status>0</status><info>" INFO_DISCONNECTED
                              "</info></Response>");
      break;
    default:
      json ? w.lit("{\"message\":\"system\",\"status\":-1,\"info\":\"" INFO_UNKNOWN "\"}")
           : w.lit(XML_PROLOG "<Response><message>system</message><status>-1</status><info>" INFO_UNKNOWN
                              "</info></Response>");
      break;
  }
  return w.finish();
}

int32_t formatAlarmMessage(char* out, int form, const AlarmFields& f) {
  TextWriter w(out);
  if (form == EXPORT_JSON) {
    w.lit("{\"message\":\"alarm\",\"commtype\":").num(f.commtype);
    w.lit(",\"connect\":").num(f.connect);
    w.lit(",\"ip\":\"").json(f.ip, 32);
    w.lit("\",\"port\":").num(f.port);
    w.lit(",\"eventflag\":").num(f.eventflag);
    w.lit(",\"eventtriger\":").num(f.eventtriger);
    w.lit(",\"cidcode\":\"").json(f.cidcode, 8);
    w.lit("\",\"cidlevel\":").num(f.cidlevel);
    w.lit(",\"cidtype\":\"").json(f.cidtype, 16);
    w.lit("\",\"cidmemo\":\"").json(f.cidmemo, 32);
    w.lit("\",\"partcode\":").num(f.partcode);
    w.lit(",\"guardcode\":").num(f.guardcode);
    w.lit("}");
  } else {
    w.lit(XML_PROLOG "<Response><message>alarm</message><commtype>").num(f.commtype);
    w.lit("</commtype><connect>").num(f.connect);
    w.lit("</connect><ip>").xml(f.ip, 32);
    w.lit("</ip><port>").num(f.port);
    w.lit("</port><eventflag>").num(f.eventflag);
    w.lit("</eventflag><eventtriger>").num(f.eventtriger);
    w.lit("</eventtriger><cidcode>").xml(f.cidcode, 8);
    w.lit("</cidcode><cidlevel>").num(f.cidlevel);
    w.lit("</cidlevel><cidtype>").xml(f.cidtype, 16);
    w.lit("</cidtype><cidmemo>").xml(f.cidmemo, 32);
    w.lit("</cidmemo><partcode>").num(f.partcode);
    w.lit("</partcode><guardcode>").num(f.guardcode);
    w.lit("</guardcode></Response>");
  }
  return w.finish();
}

int32_t formatMachineMessage(char* out, int form, const MachineFields& f) {
  TextWriter w(out);
  if (form == EXPORT_JSON) {
    w.lit("{\"message\":\"machine\",\"commtype\":").num(f.commtype);
    w.lit(",\"connect\":").num(f.connect);
    w.lit(",\"ip\":\"").json(f.ip, 32);
    w.lit("\",\"port\":").num(f.port);
    w.lit(",\"status\":").num(f.status);
    w.lit("}");
  } else {
    w.lit(XML_PROLOG "<Response><message>machine</message><commtype>").num(f.commtype);
    w.lit("</commtype><connect>").num(f.connect);
    w.lit("</connect><ip>").xml(f.ip, 32);
    w.lit("</ip><port>").num(f.port);
    w.lit("</port><status>").num(f.status);
    w.lit("</status></Response>");
  }
  return w.finish();
}

int32_t formatCidInfoMessage(char* out, int form, const CidInfoFields& f) {
  TextWriter w(out);
  if (form == EXPORT_JSON) {
    w.lit("{\"message\":\"cidinfo\",\"cidcode\":\"").json(f.cidcode, 8);
    w.lit("\",\"cidlevel\":").num(f.cidlevel);
    w.lit(",\"cidtype\":\"").json(f.cidtype, 16);
    w.lit("\",\"cidmemo\":\"").json(f.cidmemo, 32);
    w.lit("\"}");
  } else {
    w.lit(XML_PROLOG "<Response><message>cidinfo</message><cidcode>").xml(f.cidcode, 8);
    w.lit("</cidcode><cidlevel>").num(f.cidlevel);
    w.lit("</cidlevel><cidtype>").xml(f.cidtype, 16);
    w.lit("</cidtype><cidmemo>").xml(f.cidmemo, 32);
    w.lit("</cidmemo></Response>");
  }
  return w.finish();
}
