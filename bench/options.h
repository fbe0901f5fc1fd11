// What both benchmark programs take on their command line, and the scratch
// working directory they run in (the library and the baseline with log
// work write their daily logs into the current directory).
#ifndef SDK4200_BENCH_OPTIONS_H
#define SDK4200_BENCH_OPTIONS_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct Options {
  bool shortMode = false;
  std::string out = ".";
  std::string workdir;
  int repeats = 3;
  int32_t packets42 = 20000;
  int32_t packets1 = 200000;
  int32_t samples = 2000;
  int rate = 500;
  // The instance benchmark's own: pull batch sizes (the options below are
  // taken on the command line only where this is non-empty), and whether
  // each client logs into a directory of its own.
  std::vector<int> batches;
  bool logDirs = false;
};

// Parses the command line into *o, whose fields hold the program's full
// mode; --short takes repeats, packets and samples from shortMode. False,
// with the usage on stderr, on anything it does not know.
bool parseOptions(int argc, char** argv, const char* program, const Options& shortMode, Options* o);

// Enters --workdir, or a scratch directory that it removes again, and
// leaves for the output directory at the end.
class Workdir {
 public:
  // False, with the reason on stderr, when the directory cannot be entered.
  bool enter(const Options& o);
  const std::filesystem::path& out() const { return out_; }
  ~Workdir();

 private:
  std::filesystem::path out_;
  std::filesystem::path work_;
  bool own_ = false;
};

}  // namespace bench

#endif  // SDK4200_BENCH_OPTIONS_H
