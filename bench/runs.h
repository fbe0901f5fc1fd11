// The measurements: throughput and latency, each for the library (through
// its C interface) and for the two baselines, against a platform peer on
// 127.0.0.1 that blasts the same stream at each of them.
#ifndef SDK4200_BENCH_RUNS_H
#define SDK4200_BENCH_RUNS_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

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

Throughput measureThroughput(Reader reader, int entries, int32_t packets);
Latency measureLatency(Reader reader, int32_t samples, int ratePerSecond);

}  // namespace bench

#endif  // SDK4200_BENCH_RUNS_H
