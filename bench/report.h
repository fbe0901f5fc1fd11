// The benchmark's table (plain text and markdown) and its latency plot.
#ifndef SDK4200_BENCH_REPORT_H
#define SDK4200_BENCH_REPORT_H

#include <string>

#include "runs.h"

namespace bench {

struct Machine {
  unsigned cores = 0;      // processors in the machine
  unsigned available = 0;  // processors this process may run on
  std::string cpu;
  std::string kernel;
};

Machine describeMachine();

// The table's forms of a figure: 1,234,567; a fixed number of decimals; a
// rate, or "incomplete"; a / b; allocations and their count per message.
std::string withThousands(double v);
std::string fixed(double v, int decimals);
std::string rate(const Throughput& t);
std::string ratio(double a, double b);
std::string allocations(const Throughput& t);

enum Shape { kFortyTwo = 0, kOne = 1 };

struct Results {
  bool shortMode = false;
  int repeats = 1;
  int32_t packets[2] = {0, 0};  // per shape
  int32_t samples = 0;
  int rate = 0;
  Throughput throughput[2][3];  // [shape][reader], the median of the repeats
  Latency latency[3];           // [reader]
  bool textsMatch = false;      // the library's texts equal the raw baseline's
  bool allOk() const;
};

std::string markdownReport(const Results& r, const Machine& m);

// Writes latency.dat and latency.gp into dir and, when gnuplot is at hand,
// renders latency.png; true when the picture was made.
bool writeLatencyPlot(const Results& r, const std::string& dir);

}  // namespace bench

#endif  // SDK4200_BENCH_REPORT_H
