// The raw baseline: what one thread that owns the socket does at the least
// to turn the same stream into the same texts. It reads with large
// receives, cuts whole frames from its own buffer, keeps the dictionary,
// looks each code up and formats the JSON alarm text with snprintf into a
// buffer, which it hands to the Sink.
//
// With log work it also writes, for each record, the line the library's
// log requires: two clock reads, the day's name formatted and compared,
// header and message formatted, one write and a flush.
#ifndef SDK4200_BENCH_BASELINE_H
#define SDK4200_BENCH_BASELINE_H

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "sink.h"

namespace bench {

class BaselineLog {
 public:
  explicit BaselineLog(const char* prefix);
  ~BaselineLog();
  BaselineLog(const BaselineLog&) = delete;
  BaselineLog& operator=(const BaselineLog&) = delete;

  void line(int32_t type, int32_t length);

 private:
  std::string prefix_;
  char fileName_[512];
  std::FILE* file_ = nullptr;
};

struct BaselineCid {
  char cidcode[8];
  int32_t cidlevel;
  char cidtype[16];
  char cidmemo[32];
};

static_assert(sizeof(BaselineCid) == 60, "the CID record is 60 bytes");

class Baseline {
 public:
  // logPrefix null: no log work.
  explicit Baseline(const char* logPrefix);
  ~Baseline();
  Baseline(const Baseline&) = delete;
  Baseline& operator=(const Baseline&) = delete;

  bool connect(uint16_t port);
  void close();

  // Reads and handles the stream until the sink has seen `markers` markers
  // and `messages` messages; false on a link or framing error, or when
  // timeoutMs pass first.
  bool pumpUntil(Sink& sink, int32_t markers, int64_t messages, int timeoutMs);

 private:
  bool handleFrames(Sink& sink);
  void handleRecord(Sink& sink, int32_t type, const uint8_t* body, int32_t length);
  void handleAlarm(Sink& sink, const uint8_t* payload);

  plat::Socket sock_ = plat::kInvalidSocket;
  std::vector<uint8_t> buffer_;
  size_t have_ = 0;
  std::map<std::string, BaselineCid, std::less<>> dictionary_;
  BaselineLog* log_ = nullptr;
  char text_[1024];
};

}  // namespace bench

#endif  // SDK4200_BENCH_BASELINE_H
