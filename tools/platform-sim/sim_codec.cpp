#include "sim_codec.h"

#include <algorithm>
#include <cstring>

namespace sim {

void put32(Bytes& b, size_t offset, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) b[offset + static_cast<size_t>(i)] = static_cast<uint8_t>(u >> (8 * i));
}

int32_t get32(const uint8_t* p) {
  uint32_t u = 0;
  for (int i = 3; i >= 0; --i) u = (u << 8) | p[i];
  return static_cast<int32_t>(u);
}

void putText(Bytes& b, size_t offset, size_t width, const std::string& text) {
  size_t n = std::min(width, text.size());
  std::memcpy(b.data() + offset, text.data(), n);
}

Bytes headerWithMagic(const uint8_t magic[4], int32_t type, int32_t value, int32_t length) {
  Bytes h(kHeaderSize, 0);
  std::memcpy(h.data(), magic, 4);
  put32(h, 4, type);
  put32(h, 8, value);
  put32(h, 12, length);
  return h;
}

Bytes header(int32_t type, int32_t value, int32_t length, uint8_t reserved) {
  static const uint8_t kMagic[4] = {0xAB, 0xCD, 0xEF, 0xAB};
  Bytes h = headerWithMagic(kMagic, type, value, length);
  h[16] = reserved;
  return h;
}

Bytes packet(int32_t type, int32_t value, const Bytes& body) {
  Bytes p = header(type, value, static_cast<int32_t>(body.size()));
  append(p, body);
  return p;
}

Bytes cidRecord(const std::string& code, int32_t level, const std::string& type, const std::string& memo) {
  Bytes r(60, 0);
  putText(r, 0, 8, code);
  put32(r, 8, level);
  putText(r, 12, 16, type);
  putText(r, 28, 32, memo);
  return r;
}

Bytes alarmPayload(int32_t connect, int32_t commtype, const std::string& ip, int32_t port,
                   const std::vector<AlarmEntry>& entries, int entryBytes) {
  Bytes p(368, 0);
  put32(p, 0, connect);
  put32(p, 4, commtype);
  putText(p, 8, 32, ip);
  put32(p, 40, port);
  const size_t frame = 44;
  p[frame + 1] = static_cast<uint8_t>(entryBytes >= 0 ? entryBytes : static_cast<int>(entries.size() * 6));
  for (size_t i = 0; i < entries.size() && i < 43; ++i) {
    size_t e = frame + 4 + 6 * i;
    p[e + 1] = entries[i].kind;
    p[e + 2] = static_cast<uint8_t>(entries[i].code & 0xFF);
    p[e + 3] = static_cast<uint8_t>(entries[i].code >> 8);
    p[e + 4] = entries[i].partcode;
    p[e + 5] = entries[i].guardcode;
  }
  return p;
}

Bytes machinePayload(int32_t connect, int32_t commtype, const std::string& ip, int32_t port, int32_t status) {
  Bytes p(48, 0);
  put32(p, 0, connect);
  put32(p, 4, commtype);
  putText(p, 8, 32, ip);
  put32(p, 40, port);
  put32(p, 44, status);
  return p;
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

}  // namespace sim
