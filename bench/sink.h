// The one consumer of alarm messages, shared by the library's callback and
// the baselines, so that both sides do the same work per message: take the
// time, check the packet number and entry index against the expected
// order, and count.
//
// accept() runs on one thread at a time (the library's output thread, or a
// baseline's reader); the counters are atomics so that the main thread may
// watch them.
#ifndef SDK4200_BENCH_SINK_H
#define SDK4200_BENCH_SINK_H

#include <atomic>
#include <cstdint>

#include "workload.h"

namespace bench {

int64_t nowNs();

class Sink {
 public:
  // Expects `packets` packets of `entries` entries each. arrivalNs, when
  // given, receives the time of each packet's first entry (packets slots).
  void reset(int entries, int64_t packets, int64_t* arrivalNs);

  // One message; anything that is not an alarm of this benchmark's form is
  // ignored (the connected and end-of-link messages).
  void accept(const char* text, int length);

  int64_t received() const { return received_.load(std::memory_order_acquire); }
  int32_t markers() const { return markers_.load(std::memory_order_acquire); }
  int64_t errors() const { return errors_.load(std::memory_order_acquire); }
  int64_t lastNs() const { return lastNs_.load(std::memory_order_acquire); }
  bool complete() const { return received() >= entries_ * packets_; }

  // The texts of packet 0 (after the marker), kept to compare the library's
  // texts with the baseline's. Read them only once complete().
  static constexpr int kSampleBytes = 1024;
  int sampleCount() const { return samples_; }
  const char* sample(int i, int* length) const {
    *length = sampleLength_[i];
    return sample_[i];
  }

 private:
  int entries_ = 1;
  int64_t packets_ = 0;
  int64_t* arrivalNs_ = nullptr;
  int64_t nextSeq_ = 0;
  int nextEntry_ = 0;
  int samples_ = 0;
  char sample_[kMaxEntries][kSampleBytes];
  int sampleLength_[kMaxEntries];
  std::atomic<int64_t> received_{0};
  std::atomic<int32_t> markers_{0};
  std::atomic<int64_t> errors_{0};
  std::atomic<int64_t> lastNs_{0};
};

}  // namespace bench

#endif  // SDK4200_BENCH_SINK_H
