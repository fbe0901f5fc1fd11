// Feeds each input through the library's receive side in memory, with no
// socket and no thread: the bytes arrive in pieces that the input chooses,
// the receive loop's own step cuts records from them, and the dispatcher
// turns each into messages for a sink that formats every message in both
// forms. Between pieces the input may list the CID dictionary, as a host
// query would. Everything is checked against the harness's own reading of
// the stream (stream_oracle.h): the same headers accepted, the stream lost
// exactly when it must be, and every message, byte for byte, in order.
//
// Input: a byte n, then n & 15 piece bytes (used in turn, again and again),
// then the stream. A piece byte: its top bit lists the dictionary before
// the piece arrives; its low seven bits are the piece's size (0: as much as
// the receive buffer has room for). Streams longer than the receive buffer
// are the frame reader's unit test's: here they would cost a hundred times
// the executions.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "events/cid_dictionary.h"
#include "events/dispatcher.h"
#include "events/message_sink.h"
#include "host/messages.h"
#include "stream_oracle.h"
#include "transport/frame_reader.h"

namespace {

std::string formatted(int32_t (*format)(char*, int, const void*), const void* fields, int form) {
  char text[kMaxFormattedMessage];
  int32_t n = format(text, form, fields);
  return std::string(text, static_cast<size_t>(n));
}

template <class Fields, int32_t (*Format)(char*, int, const Fields&)>
fuzz::Message bothForms(const Fields& f) {
  auto call = [](char* out, int form, const void* p) {
    return Format(out, form, *static_cast<const Fields*>(p));
  };
  return {formatted(call, &f, EXPORT_JSON), formatted(call, &f, EXPORT_XML)};
}

class RecordingSink : public MessageSink {
 public:
  explicit RecordingSink(std::vector<fuzz::Message>* out) : out_(out) {}
  bool accepting() override { return true; }
  void alarm(const AlarmFields& f) override {
    out_->push_back(bothForms<AlarmFields, formatAlarmMessage>(f));
  }
  void machineStatus(const MachineFields& f) override {
    out_->push_back(bothForms<MachineFields, formatMachineMessage>(f));
  }
  void system(int status) override {
    char json[kMaxFormattedMessage], xml[kMaxFormattedMessage];
    int32_t j = formatSystemMessage(json, EXPORT_JSON, status);
    int32_t x = formatSystemMessage(xml, EXPORT_XML, status);
    out_->push_back({std::string(json, static_cast<size_t>(j)), std::string(xml, static_cast<size_t>(x))});
  }
  void answer(const char* bytes, int32_t length) override {
    std::string text(bytes, static_cast<size_t>(length));
    out_->push_back({text, text});
  }

 private:
  std::vector<fuzz::Message>* out_;
};

// What the host's query lists: each entry copied under the dictionary's
// lock, then formatted.
void listDictionary(const CidDictionary& dictionary, std::vector<fuzz::Message>* out) {
  std::vector<CidRecord> entries;
  if (!dictionary.copyEntries(&entries)) std::abort();
  for (const CidRecord& r : entries)
    out->push_back(
        bothForms<CidInfoFields, formatCidInfoMessage>({r.cidcode, r.cidlevel, r.cidtype, r.cidmemo}));
}

void printable(const std::string& s) {
  for (unsigned char c : s) std::fprintf(stderr, c >= 0x20 && c < 0x7F ? "%c" : "\\x%02X", c);
  std::fprintf(stderr, "\n");
}

void compare(const std::vector<fuzz::Message>& got, const std::vector<fuzz::Message>& want) {
  size_t n = got.size() < want.size() ? got.size() : want.size();
  for (size_t i = 0; i < n; ++i) {
    for (bool json : {true, false}) {
      const std::string& g = json ? got[i].json : got[i].xml;
      const std::string& w = json ? want[i].json : want[i].xml;
      if (g == w) continue;
      std::fprintf(stderr, "stream fuzzer: message %zu (%s) differs\n  got:      ", i, json ? "JSON" : "XML");
      printable(g);
      std::fprintf(stderr, "  expected: ");
      printable(w);
      std::abort();
    }
  }
  if (got.size() != want.size()) {
    std::fprintf(stderr, "stream fuzzer: %zu messages, %zu expected\n", got.size(), want.size());
    std::abort();
  }
}

struct Buffers {
  FrameReader frames;
  char machineList[ANSWER_LIMIT];
  char areaInfo[ANSWER_LIMIT];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* buffers = new Buffers;  // 8 MiB and the reader's buffer, once
  if (size == 0) return 0;
  size_t pieceCount = data[0] & 15;
  if (size < 1 + pieceCount) return 0;
  const uint8_t* pieces = data + 1;
  const uint8_t* stream = pieces + pieceCount;
  const size_t streamSize = size - 1 - pieceCount;

  fuzz::StreamCut cut = fuzz::cutStream(stream, streamSize);
  fuzz::MessageOracle oracle;
  std::vector<fuzz::Message> got, want;
  size_t framesApplied = 0;
  auto applyFramesUpTo = [&](size_t offset) {
    for (; framesApplied < cut.frames.size() && cut.frames[framesApplied].end <= offset; ++framesApplied)
      oracle.frame(cut.frames[framesApplied], &want);
  };

  CidDictionary dictionary;
  std::atomic<int32_t> linkUp{1};
  RecordingSink sink(&got);
  Dispatcher dispatcher(dictionary, linkUp, sink, buffers->machineList, buffers->areaInfo);
  FrameReader& frames = buffers->frames;
  frames.reset();

  EventRecord record;
  size_t fed = 0, piece = 0, headersAccepted = 0;
  auto lost = fuzz::StreamCut::Loss::None;
  for (;;) {
    bool accepted = false;
    RecordCut step = cutRecord(frames, &record, &accepted);
    headersAccepted += accepted ? 1 : 0;
    if (step == RecordCut::WrongMagic || step == RecordCut::BadLength) {
      lost = step == RecordCut::WrongMagic ? fuzz::StreamCut::Loss::WrongMagic
                                           : fuzz::StreamCut::Loss::BadLength;
      break;
    }
    if (step == RecordCut::Record) dispatcher.dispatch(record, kEventRecordSize);
    if (step != RecordCut::NeedBytes) continue;
    if (fed == streamSize) break;
    uint8_t control = pieceCount ? pieces[piece++ % pieceCount] : 0;
    if (control & 0x80) {
      // Every whole frame fed so far has been dispatched.
      listDictionary(dictionary, &got);
      applyFramesUpTo(fed);
      oracle.listing(&want);
    }
    size_t n = control & 0x7F ? control & 0x7F : static_cast<size_t>(frames.roomSize());
    if (n > static_cast<size_t>(frames.roomSize())) n = static_cast<size_t>(frames.roomSize());
    if (n > streamSize - fed) n = streamSize - fed;
    if (n == 0) {
      std::fprintf(stderr, "stream fuzzer: no room to receive into, %zu bytes fed\n", fed);
      std::abort();
    }
    std::memcpy(frames.room(), stream + fed, n);
    frames.received(static_cast<int32_t>(n));
    fed += n;
  }
  applyFramesUpTo(static_cast<size_t>(-1));

  if (lost != cut.lost) {
    std::fprintf(stderr,
                 "stream fuzzer: the stream ended as %d, expected %d (0 kept, 1 wrong magic, 2 bad length)\n",
                 static_cast<int>(lost), static_cast<int>(cut.lost));
    std::abort();
  }
  if (headersAccepted != cut.headersAccepted) {
    std::fprintf(stderr, "stream fuzzer: %zu headers accepted, %zu expected\n", headersAccepted,
                 cut.headersAccepted);
    std::abort();
  }
  compare(got, want);
  return 0;
}
