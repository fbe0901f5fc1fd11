// sdk4200-bench: end-to-end throughput and latency of the library against
// a raw baseline, on 127.0.0.1.
//
//   sdk4200-bench [--short] [--out DIR] [--workdir DIR] [--repeats N]
//                 [--packets-42 N] [--packets-1 N] [--samples N] [--rate N]
//
// It runs in a scratch working directory (the library and the baseline
// with log work write their daily logs there), removed at the end unless
// --workdir names one. It prints the table and writes it to
// DIR/bench-results.md with the latency data and, where gnuplot is at
// hand, DIR/latency.png. Exit status 0 when every message arrived in order
// and the texts match; no speed threshold is enforced.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "options.h"
#include "report.h"
#include "runs.h"

using namespace bench;

int main(int argc, char** argv) {
  Options o;
  Options shortMode;
  shortMode.repeats = 1;
  shortMode.packets42 = 10000;
  shortMode.packets1 = 50000;
  shortMode.samples = 500;
  if (!parseOptions(argc, argv, "sdk4200-bench", shortMode, &o)) return 2;
  Workdir workdir;
  if (!workdir.enter(o)) return 2;
  const std::filesystem::path& out = workdir.out();

  Results r;
  r.shortMode = o.shortMode;
  r.repeats = o.repeats;
  r.packets[kFortyTwo] = o.packets42;
  r.packets[kOne] = o.packets1;
  r.samples = o.samples;
  r.rate = o.rate;
  const Reader readers[3] = {Reader::Library, Reader::Baseline, Reader::BaselineWithLog};
  const int entriesOf[2] = {42, 1};

  if (!libraryInit()) {
    std::cerr << "init failed\n";
    return 1;
  }
  r.textsMatch = true;
  std::vector<Throughput> runs[2][3];
  for (int rep = 0; rep < o.repeats; ++rep) {
    for (int shape = 0; shape < 2; ++shape) {
      for (int k = 0; k < 3; ++k) {
        Throughput t = measureThroughput(sessionOf(readers[k]), entriesOf[shape], r.packets[shape]);
        std::cerr << readerName(readers[k]) << ", " << entriesOf[shape] << " entries/packet: " << t.perSecond
                  << " msg/s" << (t.ok ? "" : " (incomplete or out of order)") << "\n";
        runs[shape][k].push_back(t);
      }
      // Same texts from the library and the baseline, byte for byte.
      const Throughput& lib = runs[shape][0].back();
      const Throughput& raw = runs[shape][1].back();
      if (lib.texts != raw.texts || lib.texts.empty()) r.textsMatch = false;
    }
  }
  for (int shape = 0; shape < 2; ++shape)
    for (int k = 0; k < 3; ++k) r.throughput[shape][k] = median(runs[shape][k]);
  for (int k = 0; k < 3; ++k) {
    r.latency[k] = measureLatency(sessionOf(readers[k]), o.samples, o.rate);
    std::cerr << readerName(readers[k]) << " latency p50 " << r.latency[k].p50 << " us, p99 "
              << r.latency[k].p99 << " us" << (r.latency[k].ok ? "" : " (incomplete or out of order)")
              << "\n";
  }
  libraryUninit();

  std::string table = markdownReport(r, describeMachine());
  std::cout << table;
  std::ofstream(out / "bench-results.md") << table;
  bool plotted = writeLatencyPlot(r, out.string());
  std::cout << "\nWritten: " << (out / "bench-results.md").string() << (plotted ? ", latency.png" : "")
            << "\n";
  if (benchAllocationsCounted())
    std::cout << "Allocations counted in the whole process: " << benchAllocationCount() << "\n";
  return r.allOk() ? 0 : 1;
}
