#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "transport/frame_reader.h"

namespace {

struct Frame {
  int32_t type;
  int32_t length;
};

using Bytes = std::vector<uint8_t>;

void put32(uint8_t* p, int32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * i));
}

// A header as the platform writes it, then `length` body bytes that tell
// their frame and position apart (none for a negative length).
void appendFrame(Bytes& stream, int32_t type, int32_t length, uint8_t firstMagicByte = 0xAB) {
  uint8_t h[17] = {firstMagicByte, 0xCD, 0xEF, 0xAB};
  put32(h + 4, type);
  put32(h + 8, type * 3);
  put32(h + 12, length);
  h[16] = 0x5A;
  stream.insert(stream.end(), h, h + 17);
  for (int32_t i = 0; i < length; ++i) stream.push_back(static_cast<uint8_t>(type + i * 13));
}

struct Seen {
  int32_t type;
  int32_t value;
  int32_t length;
  bool carried;
  bool bodyRight;
};

// Feeds the stream in receives of at most `piece` bytes and cuts until the
// reader needs bytes that are not there, or gives up on the stream.
FrameReader::Cut cutAll(const Bytes& stream, size_t piece, std::vector<Seen>* seen) {
  static FrameReader reader;  // 64 KiB: not on the stack
  reader.reset();
  size_t fed = 0;
  for (;;) {
    PacketHeader h;
    const uint8_t* body = nullptr;
    FrameReader::Cut cut = reader.next(&h, &body);
    if (cut == FrameReader::Cut::Packet) {
      bool right = true;
      for (int32_t i = 0; body && i < h.length; ++i)
        right = right && body[i] == static_cast<uint8_t>(h.type + i * 13);
      seen->push_back({h.type, h.value, h.length, body != nullptr, right});
      continue;
    }
    if (cut != FrameReader::Cut::Incomplete || fed == stream.size()) return cut;
    if (reader.roomSize() <= 0) {
      ADD_FAILURE() << "no room to receive into after " << fed << " bytes";
      return cut;
    }
    size_t n = std::min({piece, stream.size() - fed, static_cast<size_t>(reader.roomSize())});
    std::memcpy(reader.room(), stream.data() + fed, n);
    reader.received(static_cast<int32_t>(n));
    fed += n;
  }
}

}  // namespace

TEST(FrameReader, PacketsComeOutWholeAndInStepHoweverTheBytesArrive) {
  const Frame kFrames[] = {
      {0x0303, 368}, {0x0300, 0},      {0x0304, 48},  {0x0302, 1499}, {0x0400, 1500},
      {0x0401, 0},   {0x0400, 200000}, {0x0303, 368}, {0x0304, 1},
  };
  // Then more carried packets than the buffer holds, so that bulk receives
  // fill it and the reader must move what it holds to make room.
  std::vector<Frame> frames(kFrames, std::end(kFrames));
  frames.insert(frames.end(), 1500, Frame{0x0304, 48});
  Bytes stream;
  for (const Frame& f : frames) appendFrame(stream, f.type, f.length);
  for (size_t piece : {size_t{1}, size_t{16}, size_t{17}, size_t{18}, size_t{385}, size_t{1000},
                       size_t{65536}, stream.size()}) {
    std::vector<Seen> seen;
    EXPECT_EQ(FrameReader::Cut::Incomplete, cutAll(stream, piece, &seen)) << "pieces of " << piece;
    ASSERT_EQ(frames.size(), seen.size()) << "pieces of " << piece;
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "pieces of " << piece << ", frame " << i);
      EXPECT_EQ(frames[i].type, seen[i].type);
      EXPECT_EQ(frames[i].type * 3, seen[i].value);
      EXPECT_EQ(frames[i].length, seen[i].length);
      EXPECT_EQ(frames[i].length <= 1499, seen[i].carried) << "bodies of 1500 bytes or more are dropped";
      EXPECT_TRUE(seen[i].bodyRight);
    }
  }
}

TEST(FrameReader, HeadersThatCannotBeSteppedOverEndTheStreamAfterThePacketsBeforeThem) {
  struct Case {
    const char* name;
    int32_t length;
    uint8_t firstMagicByte;
    FrameReader::Cut expected;
  } cases[] = {
      {"wrong magic", 0, 0xAC, FrameReader::Cut::WrongMagic},
      {"negative length", -1, 0xAB, FrameReader::Cut::BadLength},
      {"length above 4 MiB", 0x400001, 0xAB, FrameReader::Cut::BadLength},
  };
  for (const Case& c : cases) {
    Bytes stream;
    appendFrame(stream, 0x0304, 48);
    appendFrame(stream, 0x0303, c.length, c.firstMagicByte);
    appendFrame(stream, 0x0304, 48);
    for (size_t piece : {size_t{7}, stream.size()}) {
      std::vector<Seen> seen;
      EXPECT_EQ(c.expected, cutAll(stream, piece, &seen)) << c.name;
      ASSERT_EQ(1u, seen.size()) << c.name << ": only the packet before it";
      EXPECT_EQ(0x0304, seen[0].type);
    }
  }
  // 4 MiB itself is the largest body that is stepped over.
  Bytes stream;
  appendFrame(stream, 0x0400, 0x400000);
  appendFrame(stream, 0x0304, 48);
  std::vector<Seen> seen;
  EXPECT_EQ(FrameReader::Cut::Incomplete, cutAll(stream, 65536, &seen));
  ASSERT_EQ(2u, seen.size());
  EXPECT_FALSE(seen[0].carried);
  EXPECT_EQ(0x0304, seen[1].type);
}
