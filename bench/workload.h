// What the benchmark sends: the CID dictionary, a marker alarm that tells
// the reader the dictionary is in, and numbered alarm packets.
//
// Every alarm carries its packet number in `connect` and each entry its
// index in `guardcode`, so that the reader can check that every message
// arrived, once and in order, without a lookup of its own.
#ifndef SDK4200_BENCH_WORKLOAD_H
#define SDK4200_BENCH_WORKLOAD_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim_codec.h"

namespace bench {

constexpr int kDictionarySize = 64;
constexpr int32_t kCommtype = 1;
constexpr int kMaxEntries = 42;

// One EVT_CID_INFO packet per code of the dictionary, then the marker: a
// one-entry alarm whose packet number is -1.
sim::Bytes dictionaryAndMarker();

// Alarm packet number seq with `entries` entries (1..42).
sim::Bytes alarmPacket(int32_t seq, int entries);

// Packets 0..packets-1 back to back, cut into sends of about chunkBytes.
std::vector<sim::Bytes> alarmStream(int32_t packets, int entries, size_t chunkBytes);

}  // namespace bench

#endif  // SDK4200_BENCH_WORKLOAD_H
