/*
 * Formats finished measurements as a markdown table and as data and a script for gnuplot. Results
 * are indexed by reader in the order library, raw baseline, baseline + log work, and the table's
 * columns, the plot's columns and its legend all depend on that order. Small helpers give each
 * figure its printed form, with a word or a dash where there is none. describeMachine supplies the
 * facts for the report's first line.
 */
#include "report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace bench {

namespace {

// Must keep the order of Results::latency, because the plot takes the titles of data columns 1 to
// 3 from here.
const Reader kReaders[3] = {Reader::Library, Reader::Baseline, Reader::BaselineWithLog};

std::string firstLineWith(const char* path, const std::string& key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line. The result is what follows the colon with leading blanks
    // skipped, or the whole line if it has no colon.
    if (line.compare(0, key.size(), key) != 0) continue;
    size_t colon = line.find(':');
    return colon == std::string::npos ? line : line.substr(line.find_first_not_of(" \t", colon + 1));
  }
  return "unknown";
}

}  // namespace

std::string withThousands(double v) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%.0f", v);
  std::string s = digits;
  // Works from the right, so an inserted comma does not shift the places still to come: 1234567
  // becomes 1234,567 and then 1,234,567. A number of three digits gets none.
  for (int at = static_cast<int>(s.size()) - 3; at > 0; at -= 3) s.insert(static_cast<size_t>(at), ",");
  return s;
}

std::string fixed(double v, int decimals) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

std::string rate(const Throughput& t) { return t.ok ? withThousands(t.perSecond) : "incomplete"; }

// 150 against 120 gives "1.25"; a zero divisor, as an incomplete run can leave, gives a dash.
std::string ratio(double a, double b) { return b > 0 ? fixed(a / b, 2) : "-"; }

std::string allocations(const Throughput& t) {
  // A negative count marks a figure that was never taken; measureTogether sets it only when
  // allocations are counted.
  if (t.allocations < 0) return "not counted";
  // 50 allocations over 20000 messages print as "50 (0.0025/msg)". With no messages the divisor is
  // 1.
  return std::to_string(t.allocations) + " (" +
         fixed(static_cast<double>(t.allocations) / (t.messages ? t.messages : 1), 4) + "/msg)";
}

Machine describeMachine() {
  Machine m;
  m.cores = std::thread::hardware_concurrency();
  m.available = m.cores;
#if defined(__linux__)
  cpu_set_t set;
  // The affinity mask can allow fewer processors than the machine has. If it cannot be read,
  // available stays equal to cores.
  if (sched_getaffinity(0, sizeof set, &set) == 0) m.available = static_cast<unsigned>(CPU_COUNT(&set));
#endif
  m.cpu = firstLineWith("/proc/cpuinfo", "model name");
  std::ifstream release("/proc/sys/kernel/osrelease");
  if (!std::getline(release, m.kernel)) m.kernel = "unknown";
  return m;
}

// Covers the text comparison as well as every measurement, so differing texts alone make it false.
bool Results::allOk() const {
  for (const auto& shape : throughput)
    for (const Throughput& t : shape)
      if (!t.ok) return false;
  for (const Latency& l : latency)
    if (!l.ok) return false;
  return textsMatch;
}

std::string markdownReport(const Results& r, const Machine& m) {
  const Throughput* t42 = r.throughput[kFortyTwo];
  const Throughput* t1 = r.throughput[kOne];
  const Latency* l = r.latency;
  std::ostringstream o;
  o << "Machine: " << m.cpu << ", " << m.available << " of " << m.cores << " processors available, Linux "
    << m.kernel << ".\n";
  o << "Run: " << (r.shortMode ? "short" : "full") << " mode; " << r.packets[kFortyTwo]
    << " packets of 42 entries and " << r.packets[kOne] << " packets of 1 entry per reader, median of "
    << r.repeats << (r.repeats == 1 ? " run" : " runs") << "; latency over " << r.samples
    << " one-entry packets at " << r.rate << " packets/s.\n\n";
  o << "| Measure | Library | Raw baseline | Baseline + log work | Ratio | Target |\n";
  o << "|---|---:|---:|---:|---:|---|\n";
  // The library is compared with the raw baseline in this row, but with the baseline that does log
  // work in the one-entry row below.
  o << "| Throughput, 42 entries/packet (msg/s) | " << rate(t42[0]) << " | " << rate(t42[1]) << " | "
    << rate(t42[2]) << " | " << ratio(t42[0].perSecond, t42[1].perSecond) << " of raw | at least 1.0 |\n";
  o << "| Throughput, 1 entry/packet (msg/s) | " << rate(t1[0]) << " | " << rate(t1[1]) << " | "
    << rate(t1[2]) << " | " << ratio(t1[0].perSecond, t1[2].perSecond) << " of with log | at least 0.9 |\n";
  // From here on the ratios divide times, so lower is better, the reverse of the throughput rows.
  o << "| Latency p50 (us) | " << fixed(l[0].p50, 1) << " | " << fixed(l[1].p50, 1) << " | "
    << fixed(l[2].p50, 1) << " | " << ratio(l[0].p50, l[1].p50) << " of raw | |\n";
  o << "| Latency p99 (us) | " << fixed(l[0].p99, 1) << " | " << fixed(l[1].p99, 1) << " | "
    << fixed(l[2].p99, 1) << " | " << ratio(l[0].p99, l[1].p99) << " of raw, " << ratio(l[0].p99, l[2].p99)
    << " of with log | at most 3 |\n";
  o << "| Latency max (us) | " << fixed(l[0].max, 1) << " | " << fixed(l[1].max, 1) << " | "
    << fixed(l[2].max, 1) << " | | |\n";
  o << "| Allocations while blasting 42 entries/packet | " << allocations(t42[0]) << " | "
    << allocations(t42[1]) << " | " << allocations(t42[2]) << " | | none per message |\n";
  o << "| Allocations while blasting 1 entry/packet | " << allocations(t1[0]) << " | " << allocations(t1[1])
    << " | " << allocations(t1[2]) << " | | none per message |\n\n";
  o << "Every message arrived once and in order: " << (r.allOk() ? "yes" : "NO") << ". ";
  o << "The library's texts equal the raw baseline's: " << (r.textsMatch ? "yes" : "NO") << ".\n";
  return o.str();
}

bool writeLatencyPlot(const Results& r, const std::string& dir) {
  {
    // The inner scopes close, and so flush, both files before gnuplot is started to read them.
    std::ofstream dat(dir + "/latency.dat");
    dat << "# latency in microseconds, one row per packet: library, raw baseline, baseline + log work\n";
    size_t rows = r.latency[0].micros.size();
    // Cut to the shortest series so that every row has three values. A failed latency run has no
    // values, which leaves only the heading line.
    for (const Latency& l : r.latency) rows = std::min(rows, l.micros.size());
    for (size_t i = 0; i < rows; ++i)
      dat << r.latency[0].micros[i] << ' ' << r.latency[1].micros[i] << ' ' << r.latency[2].micros[i] << '\n';
  }
  {
    std::ofstream gp(dir + "/latency.gp");
    // Each bin is 0.05 of a decade wide: 105 us has a log10 of about 2.02 and falls into the bin
    // at 100, and the next one starts near 112. Summing 1.0 per row in a bin gives its packet
    // count.
    gp << "set terminal png size 900,500\n"
          "set output 'latency.png'\n"
          "set title 'Send to callback, one-entry alarms at "
       << r.rate
       << " packets/s'\n"
          "set xlabel 'latency (us, log scale)'\n"
          "set ylabel 'packets'\n"
          "set logscale x\n"
          "w = 0.05\n"
          "bin(x) = 10**(w*floor(log10(x)/w))\n"
          "plot 'latency.dat' using (bin($1)):(1.0) smooth frequency with steps lw 2 title '"
       << readerName(kReaders[0])
       << "', \\\n     '' using (bin($2)):(1.0) smooth frequency with steps lw 2 title '"
       << readerName(kReaders[1])
       << "', \\\n     '' using (bin($3)):(1.0) smooth frequency with steps lw 2 title '"
       << readerName(kReaders[2]) << "'\n";
  }
  if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) return false;
  // Runs inside dir because the script names its data file and picture without a path.
  std::string command = "cd '" + dir + "' && gnuplot latency.gp";
  return std::system(command.c_str()) == 0;
}

}  // namespace bench
