// The fuzz harness's own reading of the platform's byte stream, down to the
// byte of every message: where the frames end, whether the stream is lost,
// and the exact JSON and XML text of each message the frames call for, with
// the CID dictionary modelled so that alarms and listings carry its
// entries. It shares no code with the library, so that a disagreement
// points at one of the two.
#ifndef SDK4200_FUZZ_STREAM_ORACLE_H
#define SDK4200_FUZZ_STREAM_ORACLE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fuzz {

// One frame of the stream whose header arrived whole and right.
struct Frame {
  size_t end;  // offset one past its last byte
  int32_t type;
  int32_t value;
  int32_t length;
  bool carried;                    // a body of 0..1499 bytes, queued as a record
  std::array<uint8_t, 1500> data;  // the body, then zeros (carried frames)
};

struct StreamCut {
  std::vector<Frame> frames;  // every frame cut, carried or not, heartbeats too
  // Right headers taken: with their whole body when it is carried, at once
  // when the body is dropped or the length loses the stream.
  size_t headersAccepted = 0;
  // Why the stream was lost, if it was: a wrong magic, or a length outside
  // 0..4 MiB that no frame can follow.
  enum class Loss { None, WrongMagic, BadLength } lost = Loss::None;
};

// Cuts the frames from the whole stream as it stands.
StreamCut cutStream(const uint8_t* bytes, size_t size);

// Appends zeros to a stream that ends inside a frame until that frame is
// whole (a header that is then wrong loses the stream), and cuts it.
StreamCut completeAndCut(std::vector<uint8_t>* bytes);

// A message in both forms; an answer text is the same bytes in both.
struct Message {
  std::string json;
  std::string xml;
};

// The "system" message of a status: 1 the link is up, 0 it is down, -1 the
// platform sent an operate packet back.
Message systemMessage(int status);

// The dispatcher's effect, frame by frame. The dictionary outlives links;
// the answers being collected do not.
class MessageOracle {
 public:
  void linkUp();
  // The messages that one frame gives, appended in order.
  void frame(const Frame& f, std::vector<Message>* out);
  // One "cidinfo" message per dictionary entry, in key order.
  void listing(std::vector<Message>* out) const;

 private:
  struct Cid {
    std::string code;  // the 8-byte field as it came
    int32_t level;
    std::string type;  // 16 bytes
    std::string memo;  // 32 bytes
  };
  struct Answer {
    std::string text;
    bool overlong = false;
  };

  // Byte strings compared as unsigned bytes, the shorter first.
  struct ByteOrder {
    bool operator()(const std::string& a, const std::string& b) const;
  };
  std::map<std::string, Cid, ByteOrder> dictionary_;
  Answer answers_[2];
};

}  // namespace fuzz

#endif  // SDK4200_FUZZ_STREAM_ORACLE_H
