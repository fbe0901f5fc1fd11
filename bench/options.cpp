/*
 * Applies command-line arguments over the defaults already in an Options, and moves the process
 * into its working directory and out again. Arguments take effect from left to right, so a later
 * one overrides an earlier one. Workdir makes both paths absolute before it changes directory,
 * because relative ones would mean something else afterwards.
 */
#include "options.h"

#include <chrono>
#include <cstdlib>
#include <iostream>

namespace fs = std::filesystem;

namespace bench {

namespace {

// A comma-separated list of batch sizes, each 1..65536.
bool parseBatches(const char* text, std::vector<int>* batches) {
  // A list given on the command line replaces the default one instead of adding to it.
  batches->clear();
  while (*text) {
    char* end = nullptr;
    long v = std::strtol(text, &end, 10);
    // "8,64" gives 8 and 64; "8,,64" fails because no number starts at the second comma. A number
    // too large for long comes back as its limit and fails the range test.
    if (end == text || v < 1 || v > 65536 || (*end && *end != ',')) return false;
    batches->push_back(static_cast<int>(v));
    text = *end ? end + 1 : end;
  }
  return !batches->empty();
}

}  // namespace

bool parseOptions(int argc, char** argv, const char* program, const Options& shortMode, Options* o) {
  // Taken before the loop, since --batches changes the very list that this is read from.
  const bool takesBatches = !o->batches.empty();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Consumes the next argument as a whole number within lo..hi. An empty argument parses as 0,
    // which the callers' lower bound of 1 rejects.
    auto value = [&](long lo, long hi, long* v) {
      if (i + 1 >= argc) return false;
      char* end = nullptr;
      *v = std::strtol(argv[++i], &end, 10);
      return *end == '\0' && *v >= lo && *v <= hi;
    };
    long v = 0;
    // Order matters: "--repeats 9 --short" ends with the short mode's repeats, "--short --repeats
    // 9" with 9. The rate is left as it was.
    if (a == "--short") {
      o->shortMode = true;
      o->repeats = shortMode.repeats;
      o->packets42 = shortMode.packets42;
      o->packets1 = shortMode.packets1;
      o->samples = shortMode.samples;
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
    } else if (takesBatches && a == "--batches" && i + 1 < argc && parseBatches(argv[++i], &o->batches)) {
    } else if (takesBatches && a == "--log-dirs") {
      o->logDirs = true;
    } else {
      std::cerr << "usage: " << program
                << " [--short] [--out DIR] [--workdir DIR] [--repeats N] [--packets-42 N]"
                   " [--packets-1 N] [--samples N] [--rate N]"
                << (takesBatches ? " [--batches N,N...] [--log-dirs]" : "") << "\n";
      return false;
    }
  }
  return true;
}

bool Workdir::enter(const Options& o) {
  std::error_code ec;
  out_ = fs::absolute(o.out);
  fs::create_directories(out_, ec);
  own_ = o.workdir.empty();
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  work_ =
      own_ ? fs::temp_directory_path() / ("sdk4200-bench-" + std::to_string(stamp)) : fs::absolute(o.workdir);
  fs::create_directories(work_, ec);
  fs::current_path(work_, ec);
  // current_path has set ec anew, so a work_ that could not be created shows up here as one that
  // cannot be entered.
  if (ec) {
    std::cerr << "cannot work in " << work_ << ": " << ec.message() << "\n";
    return false;
  }
  return true;
}

Workdir::~Workdir() {
  std::error_code ec;
  // Steps out of the scratch directory before removing it. A directory named by --workdir is kept,
  // and the error_code forms keep the destructor from throwing on a file system error.
  if (!out_.empty()) fs::current_path(out_, ec);
  if (own_) fs::remove_all(work_, ec);
}

}  // namespace bench
