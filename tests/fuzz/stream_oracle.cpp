#include "stream_oracle.h"

#include <algorithm>

#include "host/text_escape.h"
#include "stream_bytes.h"

namespace fuzz {

namespace {

#define PROLOG "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
#define GBK_UNKNOWN "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xCF\xFB\xCF\xA2"
#define GBK_CONNECTED "\xD2\xD1\xBE\xAD\xC1\xAC\xBD\xD3\xB9\xDC\xC0\xED\xC6\xBD\xCC\xA8"
#define GBK_DISCONNECTED "\xD2\xD1\xBE\xAD\xB6\xCF\xBF\xAA\xB9\xDC\xC0\xED\xC6\xBD\xCC\xA8"

// A fixed-width text field: its bytes up to the first NUL, never past width.
std::string field(const uint8_t* p, size_t width) {
  size_t n = 0;
  while (n < width && p[n] != 0) ++n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

bool lead(uint8_t c) { return c >= 0x81 && c <= 0xFE; }
bool trail(uint8_t c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }

bool escapedInJson(uint8_t c) { return c < 0x20 || c == '"' || c == '\\'; }

// Whether a host's decoder, which drops the lead byte of a pair the GBK
// table does not assign and reads the byte after it again, would misread
// the JSON text: that byte is a backslash of its own, or a lead byte that
// takes an escape's backslash or the next double-byte character's lead.
bool misreadInJson(const std::string& text, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t again = at(i + 1);
  if (isAssignedGbkPair(at(i), again)) return false;
  if (again == '\\') return true;
  if (!lead(again) || i + 2 >= text.size()) return false;
  if (escapedInJson(at(i + 2))) return isAssignedGbkPair(again, '\\');
  return lead(at(i + 2)) && i + 3 < text.size() && trail(at(i + 3)) && isAssignedGbkPair(again, at(i + 2));
}

// A platform text as each form writes it: a GBK pair whole, except in JSON
// where a decoder would misread it; a lead byte without its trail byte as
// '?'; single bytes escaped as the form needs.
std::string escaped(const std::string& text, bool json) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    if (lead(c)) {
      if (i + 1 < text.size() && trail(static_cast<uint8_t>(text[i + 1]))) {
        out += json && misreadInJson(text, i) ? std::string("?") : text.substr(i, 2);
        ++i;
      } else {
        out += '?';
      }
      continue;
    }
    if (json) {
      static const char kNamed[][3] = {{'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'},
                                       {'\t', 't'}, {'"', '"'},  {'\\', '\\'}};
      const char* named = nullptr;
      for (const auto& n : kNamed)
        if (n[0] == static_cast<char>(c)) named = n;
      if (named) {
        out += '\\';
        out += named[1];
      } else if (c < 0x20) {
        static const char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '\r') {
      out += "&#13;";
    } else if (c < 0x20 && c != '\t' && c != '\n') {
      out += '?';
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A message from its fields: each (key, value, is text) in order, written
// as a JSON object or as an XML Response.
struct Value {
  const char* key;
  std::string text;
  bool quoted;
};

Message compose(const char* kind, const std::vector<Value>& values) {
  Message m;
  m.json = std::string("{\"message\":\"") + kind + "\"";
  m.xml = std::string(PROLOG "<Response><message>") + kind + "</message>";
  for (const Value& v : values) {
    m.json += std::string(",\"") + v.key + "\":";
    m.json += v.quoted ? "\"" + escaped(v.text, true) + "\"" : v.text;
    m.xml +=
        std::string("<") + v.key + ">" + (v.quoted ? escaped(v.text, false) : v.text) + "</" + v.key + ">";
  }
  m.json += "}";
  m.xml += "</Response>";
  return m;
}

std::string num(int64_t n) { return std::to_string(n); }

}  // namespace

StreamCut cutStream(const uint8_t* bytes, size_t size) {
  StreamCut cut;
  size_t pos = 0;
  while (size - pos >= kHeader) {
    const uint8_t* h = bytes + pos;
    if (!std::equal(kMagic, kMagic + 4, h)) {
      cut.lost = StreamCut::Loss::WrongMagic;
      break;
    }
    int32_t length = le32(h + 12);
    if (length < 0 || length > kLargestRead) {
      ++cut.headersAccepted;
      cut.lost = StreamCut::Loss::BadLength;
      break;
    }
    Frame f{};
    f.type = le32(h + 4);
    f.value = le32(h + 8);
    f.length = length;
    f.carried = length <= kLargestCarried;
    size_t end = pos + kHeader + static_cast<size_t>(length);
    if (f.carried) {
      if (end > size) break;  // its body is still to come
      std::copy(h + kHeader, h + kHeader + length, f.data.begin());
    }
    ++cut.headersAccepted;  // a carried body's header counts once the body is here
    f.end = end;
    cut.frames.push_back(f);
    if (end >= size) break;
    pos = end;
  }
  return cut;
}

StreamCut completeAndCut(std::vector<uint8_t>* bytes) {
  for (;;) {
    StreamCut cut = cutStream(bytes->data(), bytes->size());
    size_t whole = cut.frames.empty() ? 0 : cut.frames.back().end;
    if (cut.lost != StreamCut::Loss::None || whole >= bytes->size()) {
      if (whole > bytes->size()) bytes->resize(whole, 0);  // the rest of a dropped body
      return cut;
    }
    size_t held = bytes->size() - whole;
    size_t frame = held < kHeader ? kHeader : kHeader + static_cast<size_t>(le32(bytes->data() + whole + 12));
    bytes->resize(whole + frame, 0);
  }
}

Message systemMessage(int status) {
  const char* info = status == 1 ? GBK_CONNECTED : status == 0 ? GBK_DISCONNECTED : GBK_UNKNOWN;
  return {"{\"message\":\"system\",\"status\":" + num(status) + ",\"info\":\"" + info + "\"}",
          PROLOG "<Response><message>system</message><status>" + num(status) + "</status><info>" + info +
              "</info></Response>"};
}

void MessageOracle::linkUp() {
  answers_[0] = Answer{};
  answers_[1] = Answer{};
}

bool MessageOracle::ByteOrder::operator()(const std::string& a, const std::string& b) const {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return static_cast<uint8_t>(a[i]) < static_cast<uint8_t>(b[i]);
  return a.size() < b.size();
}

void MessageOracle::frame(const Frame& f, std::vector<Message>* out) {
  if (!f.carried) return;
  const uint8_t* d = f.data.data();
  if (f.type >= 0x0305 && f.type <= 0x0309) {  // an operate request the platform sent back
    out->push_back(systemMessage(-1));
    return;
  }
  switch (f.type) {
    case 0x0302: {
      Cid c{field(d, 8), le32(d + 8), field(d + 12, 16), field(d + 28, 32)};
      dictionary_[c.code] = c;
      break;
    }
    case 0x0303: {
      const std::string connect = num(le32(d)), commtype = num(le32(d + 4)), port = num(le32(d + 40));
      const std::string ip = field(d + 8, 32);
      int entries = d[45] / 6;
      for (int i = 0; i < entries; ++i) {
        const uint8_t* e = d + 48 + 6 * i;
        uint8_t kind = e[1], low = e[2], high = e[3];
        static const char kHex[] = "0123456789ABCDEF";
        std::string code = {kHex[high & 15], kHex[low >> 4], kHex[low & 15]};
        int flag = kind == 2 || kind == 4 ? 1 : 0;
        int trigger =
            (kind == 1 || (kind == 2 && low != 0x56) || (kind == 4 && (low == 0x64 || low == 0x65))) ? 1 : 0;
        // A code without an entry stands for itself, with nothing more.
        auto found = dictionary_.find(code);
        Cid c = found != dictionary_.end() ? found->second : Cid{code, 0, "", ""};
        out->push_back(compose("alarm", {{"commtype", commtype, false},
                                         {"connect", connect, false},
                                         {"ip", ip, true},
                                         {"port", port, false},
                                         {"eventflag", num(flag), false},
                                         {"eventtriger", num(trigger), false},
                                         {"cidcode", c.code, true},
                                         {"cidlevel", num(c.level), false},
                                         {"cidtype", c.type, true},
                                         {"cidmemo", c.memo, true},
                                         {"partcode", num(e[4]), false},
                                         {"guardcode", num(e[5]), false}}));
      }
      break;
    }
    case 0x0304:
      out->push_back(compose("machine", {{"commtype", num(le32(d + 4)), false},
                                         {"connect", num(le32(d)), false},
                                         {"ip", field(d + 8, 32), true},
                                         {"port", num(le32(d + 40)), false},
                                         {"status", num(le32(d + 44)), false}}));
      break;
    case 0x0400:
    case 0x0401: {
      // An answer that outgrows the limit is dropped whole at its end.
      Answer& a = answers_[f.type - 0x0400];
      if (f.value == 1) a = Answer{};
      if (f.value == 2 && !a.overlong) {
        if (kAnswerLimit - a.text.size() >= static_cast<size_t>(f.length))
          a.text.append(reinterpret_cast<const char*>(d), static_cast<size_t>(f.length));
        else
          a.overlong = true;
      }
      if (f.value == 3) {
        if (!a.overlong) out->push_back({a.text, a.text});
        if (a.overlong) a = Answer{};
      }
      break;
    }
    default:
      break;  // heartbeats and unknown types give no message
  }
}

void MessageOracle::listing(std::vector<Message>* out) const {
  for (const auto& entry : dictionary_) {
    const Cid& c = entry.second;
    out->push_back(compose("cidinfo", {{"cidcode", c.code, true},
                                       {"cidlevel", num(c.level), false},
                                       {"cidtype", c.type, true},
                                       {"cidmemo", c.memo, true}}));
  }
}

}  // namespace fuzz
