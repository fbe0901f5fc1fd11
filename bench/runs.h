// The measurements: throughput and latency, each for the library (through
// its C interface) and for the two baselines, against a platform peer on
// 127.0.0.1 that blasts the same stream at each of them.
#ifndef SDK4200_BENCH_RUNS_H
#define SDK4200_BENCH_RUNS_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

class Sink;

// One reader of the blasted stream: the library through one of its C
// interfaces, or a baseline.
class Session {
 public:
  virtual ~Session() = default;
  virtual bool open(uint16_t port) = 0;
  // Until the sink has seen so many markers and messages, or the time ends.
  // A reader that pulls does its reading here, on the calling thread.
  virtual bool waitFor(Sink& sink, int32_t markers, int64_t messages, int timeoutMs) = 0;
  virtual void close() = 0;
};

// Makes a reader that hands every message to the sink.
using SessionMaker = std::function<std::unique_ptr<Session>(Sink&)>;

enum class Reader { Library, Baseline, BaselineWithLog };
const char* readerName(Reader r);

struct Throughput {
  bool ok = false;  // every message arrived, in order
  int64_t messages = 0;
  int64_t errors = 0;  // messages out of order or missing
  double seconds = 0;
  double perSecond = 0;
  int64_t allocations = -1;  // during the blast, in the whole process; -1: not counted
  bool textsMatch = true;    // packet 0's texts equal the reference (set by the caller)
  std::vector<std::string> texts;
};

struct Latency {
  bool ok = false;
  int64_t errors = 0;
  std::vector<double> micros;  // one per packet, in send order
  double p50 = 0, p99 = 0, max = 0;
};

// Initialises the library once for all library runs, and uninitialises it.
bool libraryInit();
void libraryUninit();

SessionMaker sessionOf(Reader reader);

// The wait of a reader whose messages come on the library's threads: until
// the sink has seen so many markers and messages, or the time ends.
bool watch(const Sink& sink, int32_t markers, int64_t messages, int timeoutMs);

Throughput measureThroughput(const SessionMaker& reader, int entries, int32_t packets);
Latency measureLatency(const SessionMaker& reader, int32_t samples, int ratePerSecond);

// Several readers, each with a blaster of its own, blasted at the same
// moment: each one's throughput, and all of theirs together from the first
// send to the last message of any.
struct Together {
  bool ok = false;
  std::vector<Throughput> each;
  double perSecond = 0;
  int64_t allocations = -1;  // during the blast, in the whole process
};
Together measureTogether(const std::vector<SessionMaker>& readers, int entries, int32_t packets);

// The run whose rate is the median of the repeats (a Throughput or a
// Together); ok only when all were.
template <class Run>
Run median(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.perSecond < b.perSecond; });
  Run m = runs[runs.size() / 2];
  for (const Run& t : runs) m.ok = m.ok && t.ok;
  return m;
}

}  // namespace bench

#endif  // SDK4200_BENCH_RUNS_H
