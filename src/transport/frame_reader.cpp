#include "transport/frame_reader.h"

#include <cstring>

void FrameReader::reset() {
  begin_ = 0;
  end_ = 0;
  skip_ = 0;
}

// Moves the bytes of an incomplete packet (at most one header and a body of
// 1499 bytes) to the front, so the room behind them is nearly all the buffer.
void FrameReader::compact() {
  if (begin_ == 0) return;
  std::memmove(bytes_, bytes_ + begin_, static_cast<size_t>(end_ - begin_));
  end_ -= begin_;
  begin_ = 0;
}

FrameReader::Cut FrameReader::next(PacketHeader* header, const uint8_t** body) {
  if (skip_ > 0) {
    int32_t held = end_ - begin_;
    int32_t n = skip_ < held ? skip_ : held;
    begin_ += n;
    skip_ -= n;
    if (skip_ > 0) {
      begin_ = 0;
      end_ = 0;
      return Cut::Incomplete;
    }
  }
  int32_t held = end_ - begin_;
  if (held < static_cast<int32_t>(sizeof(PacketHeader))) {
    compact();
    return Cut::Incomplete;
  }
  std::memcpy(header, bytes_ + begin_, sizeof(PacketHeader));
  if (std::memcmp(header->magic, kPacketMagic, sizeof kPacketMagic) != 0) return Cut::WrongMagic;
  int32_t length = header->length;
  if (length < 0 || length > kLargestReadBody) return Cut::BadLength;
  if (length > kLargestCarriedBody) {
    begin_ += static_cast<int32_t>(sizeof(PacketHeader));
    skip_ = length;
    *body = nullptr;
    return Cut::Packet;
  }
  if (held < static_cast<int32_t>(sizeof(PacketHeader)) + length) {
    compact();
    return Cut::Incomplete;
  }
  *body = bytes_ + begin_ + sizeof(PacketHeader);
  begin_ += static_cast<int32_t>(sizeof(PacketHeader)) + length;
  return Cut::Packet;
}

void recordFromPacket(const PacketHeader& header, const uint8_t* body, EventRecord* record) {
  auto length = static_cast<size_t>(header.length);
  record->type = header.type;
  record->value = header.value;
  record->length = header.length;
  std::memcpy(record->data, body, length);
  std::memset(record->data + length, 0, sizeof record->data - length);
}

RecordCut cutRecord(FrameReader& frames, EventRecord* record, bool* headerAccepted) {
  PacketHeader header;
  const uint8_t* body = nullptr;
  FrameReader::Cut cut = frames.next(&header, &body);
  *headerAccepted = cut == FrameReader::Cut::Packet || cut == FrameReader::Cut::BadLength;
  switch (cut) {
    case FrameReader::Cut::Incomplete:
      return RecordCut::NeedBytes;
    case FrameReader::Cut::WrongMagic:
      return RecordCut::WrongMagic;
    case FrameReader::Cut::BadLength:  // no frame can follow
      return RecordCut::BadLength;
    case FrameReader::Cut::Packet:
      break;
  }
  if (!body || header.type == CMD_HEARTBEAT) return RecordCut::Skipped;
  recordFromPacket(header, body, record);
  return RecordCut::Record;
}
