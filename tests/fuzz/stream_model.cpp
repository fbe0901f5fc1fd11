/*
 * Cuts a byte stream into frames and lists the messages they call for. read() walks the stream,
 * stops at the first bad header and passes each good frame to frame(), which appends to the
 * verdict. Answer text gathers across frames, and across calls to read(), until linkUp() empties
 * it, so linkUp() has to come before the stream of a new link.
 */
#include "stream_model.h"

#include <algorithm>

#include "stream_bytes.h"

namespace fuzz {

namespace {

bool frameIsBad(const uint8_t* h) {
  int32_t length = le32(h + 12);
  return !std::equal(kMagic, kMagic + 4, h) || length < 0 || length > kLargestRead;
}

}  // namespace

void StreamModel::linkUp() {
  answers_[0].clear();
  answers_[1].clear();
  overlong_[0] = overlong_[1] = false;
}

void StreamModel::frame(const uint8_t* header, const uint8_t* body, StreamVerdict* out) {
  int32_t type = le32(header + 4);
  int32_t value = le32(header + 8);
  int32_t length = le32(header + 12);
  // Has to come before the copy: data holds 1500 bytes, and read() passes an empty body for a
  // length of 1500 or more.
  if (length > kLargestCarried) return;  // read and dropped
  // The record's data area: the body, then zeros.
  uint8_t data[1500] = {};
  std::copy(body, body + length, data);
  switch (type) {
    case 0x0303:
      // One alarm for each whole 6 bytes counted in byte 45: 13 gives two, 5 gives none, as does a
      // body too short to reach that byte.
      for (int i = 0; i < data[45] / 6; ++i) out->messages.push_back({Expect::Alarm, {}});
      break;
    case 0x0304:
      out->messages.push_back({Expect::Machine, {}});
      break;
    case 0x0305:
    case 0x0306:
    case 0x0307:
    case 0x0308:
    case 0x0309:
      out->messages.push_back({Expect::Unknown, {}});
      break;
    case 0x0400:
    case 0x0401: {
      std::string& answer = answers_[type - 0x0400];
      bool& overlong = overlong_[type - 0x0400];
      if (value == 1) {
        answer.clear();
        overlong = false;
      }
      if (value == 2 && !overlong) {
        if (kAnswerLimit - answer.size() >= static_cast<size_t>(length))
          answer.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
        else
          overlong = true;  // dropped whole at its end
      }
      // The text stays after its end, so a second end without a new begin gives it again.
      if (value == 3 && !overlong) out->messages.push_back({Expect::Answer, answer});
      if (value == 3 && overlong) {
        answer.clear();
        overlong = false;
      }
      break;
    }
    default:
      break;  // heartbeats, dictionary records and unknown types give no message
  }
}

StreamVerdict StreamModel::read(const uint8_t* bytes, size_t size) {
  StreamVerdict v;
  size_t pos = 0;
  while (pos < size) {
    // Bytes missing from a cut-off header read as zero: a right magic alone makes a frame of type
    // 0 and length 0.
    uint8_t header[kHeader] = {};
    size_t have = std::min(kHeader, size - pos);
    std::copy(bytes + pos, bytes + pos + have, header);
    pos += have;
    v.padding = kHeader - have;
    if (frameIsBad(header)) {
      v.breaksLink = true;
      return v;
    }
    auto length = static_cast<size_t>(le32(header + 12));
    size_t bodyHave = std::min(length, size - pos);
    std::vector<uint8_t> body(bytes + pos, bytes + pos + bodyHave);
    body.resize(length < 1500 ? length : 0);  // zeros complete a cut-off body
    pos += bodyHave;
    v.padding += length - bodyHave;
    frame(header, body.data(), &v);
  }
  return v;
}

}  // namespace fuzz
