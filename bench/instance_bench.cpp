// sdk4200-instance-bench: the instance interface (sdk4200.h) against the
// thirteen exports on the same stream from a blaster on 127.0.0.1.
//
//   sdk4200-instance-bench [--short] [--out DIR] [--workdir DIR] [--repeats N]
//                          [--packets-42 N] [--packets-1 N] [--samples N]
//                          [--rate N] [--batches N,N...] [--log-dirs]
//
// Readers, one after the other: the thirteen exports' callback (the
// library's default instance), a client of sdk4200.h with a callback, and
// one that pulls its events in batches of each size of --batches (64,256).
// Each is measured for throughput at 42 and 1 entries per packet, latency
// and allocations, as sdk4200-bench measures the library. Then two clients
// with a blaster each, measured together, against one alone, in the
// callback form and pulling the largest batch. With --log-dirs each client
// of sdk4200.h logs into a directory of its own instead of the process's
// daily file, which the clients otherwise share.
//
// It writes DIR/instance-bench.md. Exit status 0 when every message of
// every reader arrived once and in order and the texts of sdk4200.h equal
// those of the thirteen exports; no speed threshold is enforced.
#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "instance_readers.h"
#include "options.h"
#include "report.h"
#include "runs.h"

using namespace bench;

namespace {

struct Reading {
  std::string name;
  SessionMaker maker;
  Throughput throughput[2];  // [shape], the median of the repeats
  Latency latency;
};

// Two clients together against one alone, in one form.
struct Pairing {
  std::string form;
  SessionMaker first, second;
  Together alone[2], both[2];  // [shape], the median of the repeats
};

std::string sumRate(const Together& t) { return t.ok ? withThousands(t.perSecond) : "incomplete"; }

std::string eachRate(const Together& t) {
  std::string s;
  for (const Throughput& one : t.each) s += (s.empty() ? "" : " + ") + rate(one);
  return s;
}

std::string allocated(const Together& t) {
  return t.allocations < 0 ? "not counted" : std::to_string(t.allocations);
}

std::string report(const Options& o, const Machine& m, const std::vector<Reading>& readings,
                   const std::vector<Pairing>& pairings, bool textsMatch, bool allOk) {
  std::ostringstream r;
  r << "Machine: " << m.cpu << ", " << m.available << " of " << m.cores << " processors available, Linux "
    << m.kernel << ".\n";
  r << "Run: " << (o.shortMode ? "short" : "full") << " mode; " << o.packets42
    << " packets of 42 entries and " << o.packets1 << " packets of 1 entry per reader, median of "
    << o.repeats << (o.repeats == 1 ? " run" : " runs") << "; latency over " << o.samples
    << " one-entry packets at " << o.rate << " packets/s; the clients of sdk4200.h log into "
    << (o.logDirs ? "a directory each" : "the process's daily file") << ".\n\n";
  r << "| Measure |";
  for (const Reading& g : readings) r << ' ' << g.name << " |";
  r << "\n|---|";
  for (size_t i = 0; i < readings.size(); ++i) r << "---:|";
  r << '\n';
  auto row = [&](const char* measure, auto cell) {
    r << "| " << measure << " |";
    for (const Reading& g : readings) r << ' ' << cell(g) << " |";
    r << '\n';
  };
  row("Throughput, 42 entries/packet (msg/s)", [](const Reading& g) { return rate(g.throughput[0]); });
  row("Throughput, 1 entry/packet (msg/s)", [](const Reading& g) { return rate(g.throughput[1]); });
  row("Latency p50 (us)", [](const Reading& g) { return fixed(g.latency.p50, 1); });
  row("Latency p99 (us)", [](const Reading& g) { return fixed(g.latency.p99, 1); });
  row("Latency max (us)", [](const Reading& g) { return fixed(g.latency.max, 1); });
  row("Allocations while blasting 42 entries/packet",
      [](const Reading& g) { return allocations(g.throughput[0]); });
  row("Allocations while blasting 1 entry/packet",
      [](const Reading& g) { return allocations(g.throughput[1]); });
  r << "\nTwo clients of sdk4200.h, each with a blaster of its own, measured together, against one "
       "alone:\n\n";
  r << "| Form | Entries/packet | One alone (msg/s) | Two together (msg/s) | Each of the two (msg/s) | Ratio "
       "|"
       " Allocations, one / two |\n";
  r << "|---|---:|---:|---:|---|---:|---|\n";
  const int entriesOf[2] = {42, 1};
  for (const Pairing& p : pairings)
    for (int shape = 0; shape < 2; ++shape)
      r << "| " << p.form << " | " << entriesOf[shape] << " | " << sumRate(p.alone[shape]) << " | "
        << sumRate(p.both[shape]) << " | " << eachRate(p.both[shape]) << " | "
        << ratio(p.both[shape].perSecond, p.alone[shape].perSecond) << " | " << allocated(p.alone[shape])
        << " / " << allocated(p.both[shape]) << " |\n";
  r << "\nEvery message arrived once and in order: " << (allOk ? "yes" : "NO")
    << ". The texts of sdk4200.h equal the thirteen exports': " << (textsMatch ? "yes" : "NO") << ".\n";
  return r.str();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  o.batches = {64, 256};
  Options shortMode;
  shortMode.repeats = 1;
  shortMode.packets42 = 2000;
  shortMode.packets1 = 20000;
  shortMode.samples = 200;
  if (!parseOptions(argc, argv, "sdk4200-instance-bench", shortMode, &o)) return 2;
  Workdir workdir;
  if (!workdir.enter(o)) return 2;

  if (!libraryInit() || !instanceClientsOpen(2, o.logDirs)) {
    std::cerr << "cannot open the library's clients\n";
    return 1;
  }
  std::vector<Reading> readings;
  readings.push_back({"thirteen exports, callback", sessionOf(Reader::Library), {}, {}});
  readings.push_back({"sdk4200.h, callback", instanceCallbackSession(0), {}, {}});
  for (int batch : o.batches)
    readings.push_back({"sdk4200.h, pull " + std::to_string(batch), instancePullSession(0, batch), {}, {}});
  int largest = *std::max_element(o.batches.begin(), o.batches.end());
  std::vector<Pairing> pairings;
  pairings.push_back({"callback", instanceCallbackSession(0), instanceCallbackSession(1), {}, {}});
  pairings.push_back({"pull " + std::to_string(largest),
                      instancePullSession(0, largest),
                      instancePullSession(1, largest),
                      {},
                      {}});

  const int entriesOf[2] = {42, 1};
  const int32_t packetsOf[2] = {o.packets42, o.packets1};
  // The first run that loses a message ends the measuring: each waits for
  // its time-out, and one fault is enough to fail.
  bool allOk = true;
  bool textsMatch = true;
  for (int shape = 0; shape < 2; ++shape) {
    for (Reading& g : readings) {
      if (!allOk) break;
      std::vector<Throughput> runs;
      for (int rep = 0; rep < o.repeats && allOk; ++rep) {
        runs.push_back(measureThroughput(g.maker, entriesOf[shape], packetsOf[shape]));
        allOk = runs.back().ok;
        std::cerr << g.name << ", " << entriesOf[shape] << " entries/packet: " << runs.back().perSecond
                  << " msg/s, " << runs.back().allocations << " allocations"
                  << (runs.back().ok ? "" : " (incomplete or out of order)") << "\n";
      }
      g.throughput[shape] = median(runs);
      allOk = allOk && g.throughput[shape].ok;
      const std::vector<std::string>& reference = readings[0].throughput[shape].texts;
      if (g.throughput[shape].texts != reference || reference.empty()) textsMatch = false;
    }
    for (Pairing& p : pairings) {
      if (!allOk) break;
      std::vector<Together> alone, both;
      for (int rep = 0; rep < o.repeats && allOk; ++rep) {
        alone.push_back(measureTogether({p.first}, entriesOf[shape], packetsOf[shape]));
        both.push_back(measureTogether({p.first, p.second}, entriesOf[shape], packetsOf[shape]));
        allOk = alone.back().ok && both.back().ok;
        std::cerr << p.form << ", " << entriesOf[shape] << " entries/packet: one " << alone.back().perSecond
                  << " msg/s, two " << both.back().perSecond << " msg/s\n";
      }
      p.alone[shape] = median(alone);
      p.both[shape] = median(both);
      allOk = allOk && p.alone[shape].ok && p.both[shape].ok;
    }
  }
  for (Reading& g : readings) {
    if (!allOk) break;
    g.latency = measureLatency(g.maker, o.samples, o.rate);
    std::cerr << g.name << " latency p50 " << g.latency.p50 << " us, p99 " << g.latency.p99 << " us"
              << (g.latency.ok ? "" : " (incomplete or out of order)") << "\n";
    allOk = allOk && g.latency.ok;
  }
  instanceClientsClose();
  libraryUninit();

  std::string table = report(o, describeMachine(), readings, pairings, textsMatch, allOk);
  std::cout << table;
  std::ofstream(workdir.out() / "instance-bench.md") << table;
  std::cout << "\nWritten: " << (workdir.out() / "instance-bench.md").string() << "\n";
  return allOk && textsMatch ? 0 : 1;
}
