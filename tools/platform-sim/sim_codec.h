// The simulator's own reading of the wire format. It shares no structure
// with the library on purpose: two independent readings of the frame are
// what lets a test catch a wrong offset on either side.
#ifndef SDK4200_SIM_CODEC_H
#define SDK4200_SIM_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHeaderSize = 17;
constexpr size_t kRecordSize = 1516;

void put32(Bytes& b, size_t offset, int32_t v);
int32_t get32(const uint8_t* p);
// Copies text into a field of `width` bytes at offset (cut at the width; no
// NUL is added when it fills the field).
void putText(Bytes& b, size_t offset, size_t width, const std::string& text);

// A 17-byte header; magic AB CD EF AB unless another is given.
Bytes header(int32_t type, int32_t value, int32_t length, uint8_t reserved = 0);
Bytes headerWithMagic(const uint8_t magic[4], int32_t type, int32_t value, int32_t length);
// A header announcing body.size() bytes, then the body.
Bytes packet(int32_t type, int32_t value, const Bytes& body = {});

// 60 bytes: code (8), level, type text (16), memo text (32).
Bytes cidRecord(const std::string& code, int32_t level, const std::string& type, const std::string& memo);

struct AlarmEntry {
  uint8_t kind;
  uint16_t code;
  uint8_t partcode;
  uint8_t guardcode;
};

// 368 bytes; entryBytes is 6 per entry unless given.
Bytes alarmPayload(int32_t connect, int32_t commtype, const std::string& ip, int32_t port,
                   const std::vector<AlarmEntry>& entries, int entryBytes = -1);

// 48 bytes.
Bytes machinePayload(int32_t connect, int32_t commtype, const std::string& ip, int32_t port, int32_t status);

// Appends bytes to b.
void append(Bytes& b, const Bytes& more);

}  // namespace sim

#endif  // SDK4200_SIM_CODEC_H
