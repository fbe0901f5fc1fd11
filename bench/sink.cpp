#include "sink.h"

#include <chrono>
#include <cstring>

namespace bench {

namespace {

// Every alarm of the benchmark starts so (commtype is always 1); the packet
// number follows it.
constexpr char kPrefix[] = "{\"message\":\"alarm\",\"commtype\":1,\"connect\":";
constexpr int kPrefixLength = sizeof kPrefix - 1;

// Reads a decimal number that starts at p; stops at the first other byte.
int64_t numberAt(const char* p, const char* end) {
  bool negative = p < end && *p == '-';
  if (negative) ++p;
  int64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return negative ? -v : v;
}

// The last number of the text, the guardcode: the digits before the final '}'.
int64_t lastNumber(const char* text, int length) {
  const char* end = text + length - 1;  // the '}'
  const char* p = end;
  while (p > text && p[-1] >= '0' && p[-1] <= '9') --p;
  return numberAt(p, end);
}

}  // namespace

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Sink::reset(int entries, int64_t packets, int64_t* arrivalNs) {
  entries_ = entries;
  packets_ = packets;
  arrivalNs_ = arrivalNs;
  nextSeq_ = 0;
  nextEntry_ = 0;
  samples_ = 0;
  received_.store(0);
  markers_.store(0);
  errors_.store(0);
  lastNs_.store(0);
}

void Sink::accept(const char* text, int length) {
  int64_t now = nowNs();
  if (length <= kPrefixLength || std::memcmp(text, kPrefix, kPrefixLength) != 0 || text[length - 1] != '}')
    return;
  int64_t seq = numberAt(text + kPrefixLength, text + length);
  if (seq < 0) {
    markers_.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  int64_t entry = lastNumber(text, length);
  if (seq != nextSeq_ || entry != nextEntry_) errors_.fetch_add(1, std::memory_order_relaxed);
  if (seq == 0 && samples_ < kMaxEntries && length < kSampleBytes) {
    std::memcpy(sample_[samples_], text, static_cast<size_t>(length));
    sampleLength_[samples_++] = length;
  }
  if (entry == 0 && arrivalNs_ && seq < packets_) arrivalNs_[seq] = now;
  // Resynchronise on what arrived, so that one fault counts once.
  nextSeq_ = seq;
  nextEntry_ = static_cast<int>(entry) + 1;
  if (nextEntry_ == entries_) {
    nextEntry_ = 0;
    ++nextSeq_;
  }
  lastNs_.store(now, std::memory_order_release);
  received_.fetch_add(1, std::memory_order_acq_rel);
}

}  // namespace bench
