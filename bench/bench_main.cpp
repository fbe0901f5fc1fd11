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
#include "report.h"
#include "runs.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

struct Options {
  bool shortMode = false;
  std::string out = ".";
  std::string workdir;
  int repeats = 3;
  int32_t packets42 = 20000;
  int32_t packets1 = 200000;
  int32_t samples = 2000;
  int rate = 500;
};

bool parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](long lo, long hi, long* v) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      *v = std::strtol(argv[++i], &end, 10);
      return *end == '\0' && *v >= lo && *v <= hi;
    };
    long v = 0;
    if (a == "--short") {
      o->shortMode = true;
      o->repeats = 1;
      o->packets42 = 10000;
      o->packets1 = 50000;
      o->samples = 500;
    } else if (a == "--out" && i + 1 < argc) {
      o->out = argv[++i];
    } else if (a == "--workdir" && i + 1 < argc) {
      o->workdir = argv[++i];
    } else if (a == "--repeats" && value(1, 99, &v)) {
      o->repeats = static_cast<int>(v);
    } else if (a == "--packets-42" && value(1, 10000000, &v)) {
      o->packets42 = static_cast<int32_t>(v);
    } else if (a == "--packets-1" && value(1, 100000000, &v)) {
      o->packets1 = static_cast<int32_t>(v);
    } else if (a == "--samples" && value(1, 1000000, &v)) {
      o->samples = static_cast<int32_t>(v);
    } else if (a == "--rate" && value(1, 100000, &v)) {
      o->rate = static_cast<int>(v);
    } else {
      std::cerr << "usage: sdk4200-bench [--short] [--out DIR] [--workdir DIR] [--repeats N] [--packets-42 N]"
                   " [--packets-1 N] [--samples N] [--rate N]\n";
      return false;
    }
  }
  return true;
}

// The run whose rate is the median of the repeats.
Throughput median(std::vector<Throughput> runs) {
  std::sort(runs.begin(), runs.end(),
            [](const Throughput& a, const Throughput& b) { return a.perSecond < b.perSecond; });
  Throughput m = runs[runs.size() / 2];
  for (const Throughput& t : runs) m.ok = m.ok && t.ok;
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) return 2;
  std::error_code ec;
  fs::path out = fs::absolute(o.out);
  fs::create_directories(out, ec);
  bool ownWorkdir = o.workdir.empty();
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  fs::path work = ownWorkdir ? fs::temp_directory_path() / ("sdk4200-bench-" + std::to_string(stamp))
                             : fs::absolute(o.workdir);
  fs::create_directories(work, ec);
  fs::current_path(work, ec);
  if (ec) {
    std::cerr << "cannot work in " << work << ": " << ec.message() << "\n";
    return 2;
  }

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
        Throughput t = measureThroughput(readers[k], entriesOf[shape], r.packets[shape]);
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
    r.latency[k] = measureLatency(readers[k], o.samples, o.rate);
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

  fs::current_path(out, ec);
  if (ownWorkdir) fs::remove_all(work, ec);
  return r.allOk() ? 0 : 1;
}
