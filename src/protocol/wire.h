// The frame on the wire: packet header, the fixed 1516-byte record and the
// packet type codes. Every integer is little-endian and every layout packed;
// the library is built only for little-endian processors (x86, x86-64), so
// the structures are read and written as the processor stores them.
#ifndef SDK4200_PROTOCOL_WIRE_H
#define SDK4200_PROTOCOL_WIRE_H

#include <cstddef>
#include <cstdint>

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the wire structures assume a little-endian processor"
#endif

// Request codes, and the codes of the packets the platform sends back.
enum PacketType : int32_t {
  CMD_HEARTBEAT = 0x0300,
  EVT_CID_INFO = 0x0302,
  EVT_ALARM = 0x0303,
  EVT_MACHINE_STATUS = 0x0304,
  CMD_OPERATE_PLACE = 0x0305,
  CMD_OPERATE_REMOVE = 0x0306,
  CMD_OPERATE_PLACE_GX204 = 0x0307,
  CMD_OPERATE_BYPASS = 0x0308,
  CMD_OPERATE_BYPASS_GX204 = 0x0309,
  CMD_GET_MACHINELIST = 0x0400,
  CMD_GET_MACHINE_AREAINFO = 0x0401,
  CMD_SET_EXPORT_TYPE = 0x0500,
};

// The `value` of an answer packet: its role in the answer.
enum ChunkRole : int32_t {
  CHUNK_BEGIN = 1,
  CHUNK_DATA = 2,
  CHUNK_END = 3,
};

constexpr uint8_t kPacketMagic[4] = {0xAB, 0xCD, 0xEF, 0xAB};

#pragma pack(push, 1)

struct PacketHeader {
  uint8_t magic[4];
  int32_t type;
  int32_t value;
  int32_t length;  // payload bytes that follow the header
  uint8_t reserved;
};

struct EventRecord {
  int32_t type;
  int32_t value;
  uint8_t data[1500];
  int32_t length;  // in a request: 1516; in the receive FIFO: the header's length
  int32_t reserved;
};

#pragma pack(pop)

static_assert(sizeof(PacketHeader) == 17, "PacketHeader is 17 bytes");
static_assert(offsetof(PacketHeader, type) == 4 && offsetof(PacketHeader, value) == 8 &&
                  offsetof(PacketHeader, length) == 12 && offsetof(PacketHeader, reserved) == 16,
              "PacketHeader layout");
static_assert(sizeof(EventRecord) == 1516, "EventRecord is 1516 bytes");
static_assert(offsetof(EventRecord, data) == 8 && offsetof(EventRecord, length) == 1508 &&
                  offsetof(EventRecord, reserved) == 1512,
              "EventRecord layout");

constexpr int32_t kEventRecordSize = static_cast<int32_t>(sizeof(EventRecord));
constexpr int32_t kRecordDataSize = static_cast<int32_t>(sizeof(EventRecord::data));
// The longest body a record carries; a longer one is never handed on.
constexpr int32_t kLargestCarriedBody = kRecordDataSize - 1;
static_assert(kLargestCarriedBody == 1499, "a record carries bodies of up to 1499 bytes");

#endif  // SDK4200_PROTOCOL_WIRE_H
