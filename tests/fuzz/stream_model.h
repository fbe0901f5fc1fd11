// The fuzz harness's own reading of a byte stream from the platform: where
// its frames end, whether it breaks the link, and which messages the host
// must get for it, in order. It shares no code with the library, so that a
// disagreement points at one of the two.
#ifndef SDK4200_FUZZ_STREAM_MODEL_H
#define SDK4200_FUZZ_STREAM_MODEL_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

enum class Expect { Alarm, Machine, Unknown, Answer };

struct Expected {
  Expect kind;
  std::string answer;  // the exact text of an Answer
};

struct StreamVerdict {
  bool breaksLink = false;  // a wrong magic or a length outside 0..4 MiB
  size_t padding = 0;       // zero bytes that complete the last frame (when it does not break)
  std::vector<Expected> messages;
};

// The state that outlives one stream: the two answers being collected on
// the current link (emptied at each connect).
class StreamModel {
 public:
  void linkUp();
  // Reads bytes as the platform's stream, continuing the current link.
  StreamVerdict read(const uint8_t* bytes, size_t size);

 private:
  void frame(const uint8_t* header, const uint8_t* body, StreamVerdict* out);
  std::string answers_[2];
  bool overlong_[2] = {false, false};  // past the limit: dropped at its end
};

}  // namespace fuzz

#endif  // SDK4200_FUZZ_STREAM_MODEL_H
