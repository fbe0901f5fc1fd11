// Payloads of the packets the platform sends, as they stand in the `data`
// of an EventRecord: packed, little-endian, fixed size.
#ifndef SDK4200_PROTOCOL_PAYLOADS_H
#define SDK4200_PROTOCOL_PAYLOADS_H

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// One CID dictionary entry; the same on the wire and in the dictionary.
struct CidRecord {
  char cidcode[8];
  int32_t cidlevel;
  char cidtype[16];
  char cidmemo[32];
};

struct AlarmEntry {
  uint8_t reserved;
  uint8_t eventKind;     // 1..4
  uint8_t eventCode[2];  // little-endian; its low 12 bits name the CID code
  uint8_t partcode;
  uint8_t guardcode;
};

struct AlarmFrame {
  uint8_t reserved0;
  uint8_t entryBytes;  // entries = entryBytes / 6, so at most 42
  uint8_t reserved1[2];
  AlarmEntry entries[43];  // 258 bytes: 42 entries and room to spare
};

struct AlarmPayload {
  int32_t connect;
  int32_t commtype;
  char ip[32];
  int32_t port;
  AlarmFrame frame;
  uint8_t reserved[62];
};

struct MachineStatusPayload {
  int32_t connect;
  int32_t commtype;
  char ip[32];
  int32_t port;
  int32_t status;
};

#pragma pack(pop)

static_assert(sizeof(CidRecord) == 60, "CidRecord is 60 bytes");
static_assert(offsetof(CidRecord, cidlevel) == 8 && offsetof(CidRecord, cidtype) == 12 &&
                  offsetof(CidRecord, cidmemo) == 28,
              "CidRecord layout");
static_assert(sizeof(AlarmEntry) == 6, "AlarmEntry is 6 bytes");
static_assert(sizeof(AlarmFrame) == 262, "AlarmFrame is 262 bytes");
static_assert(sizeof(AlarmPayload) == 368 && offsetof(AlarmPayload, port) == 40 &&
                  offsetof(AlarmPayload, frame) == 44,
              "AlarmPayload layout");
static_assert(sizeof(MachineStatusPayload) == 48 && offsetof(MachineStatusPayload, status) == 44,
              "MachineStatusPayload layout");

#endif  // SDK4200_PROTOCOL_PAYLOADS_H
