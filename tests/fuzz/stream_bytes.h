// The stream's facts as the fuzz harnesses' own readings of it know them,
// written from the frame's description and not from the library's headers.
#ifndef SDK4200_FUZZ_STREAM_BYTES_H
#define SDK4200_FUZZ_STREAM_BYTES_H

#include <cstddef>
#include <cstdint>

namespace fuzz {

constexpr size_t kHeader = 17;
constexpr uint8_t kMagic[4] = {0xAB, 0xCD, 0xEF, 0xAB};
constexpr int32_t kLargestCarried = 1499;          // longer bodies are read and dropped
constexpr int32_t kLargestRead = 4 * 1024 * 1024;  // longer (or negative): the stream is lost
constexpr size_t kAnswerLimit = 4 * 1024 * 1024;

inline int32_t le32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace fuzz

#endif  // SDK4200_FUZZ_STREAM_BYTES_H
