#include "workload.h"

#include <cstdio>
#include <string>

#include "sim_packet_types.h"

namespace bench {

namespace {

using sim::kAlarm;
using sim::kCidInfo;

uint16_t codeOf(int i) { return static_cast<uint16_t>(0x110 + 17 * (i % kDictionarySize)); }

std::string codeText(uint16_t code) {
  char text[8];
  std::snprintf(text, sizeof text, "%03X", code & 0x0FFF);
  return text;
}

}  // namespace

sim::Bytes dictionaryAndMarker() {
  sim::Bytes out;
  for (int i = 0; i < kDictionarySize; ++i) {
    // Memo texts are GBK, as the platform sends them: 防区报警 and a number.
    std::string memo = "\xB7\xC0\xC7\xF8\xB1\xA8\xBE\xAF " + std::to_string(i);
    sim::append(out, sim::packet(kCidInfo, 0, sim::cidRecord(codeText(codeOf(i)), i % 5, "burglary", memo)));
  }
  sim::append(out, alarmPacket(-1, 1));
  return out;
}

sim::Bytes alarmPacket(int32_t seq, int entries) {
  std::vector<sim::AlarmEntry> list;
  for (int i = 0; i < entries; ++i) {
    int n = (seq < 0 ? 0 : seq) * entries + i;
    list.push_back(
        {static_cast<uint8_t>(1 + n % 4), codeOf(n), static_cast<uint8_t>(n % 256), static_cast<uint8_t>(i)});
  }
  return sim::packet(kAlarm, 0, sim::alarmPayload(seq, kCommtype, "192.168.10.25", 5001, list));
}

std::vector<sim::Bytes> alarmStream(int32_t packets, int entries, size_t chunkBytes) {
  std::vector<sim::Bytes> chunks;
  sim::Bytes chunk;
  for (int32_t seq = 0; seq < packets; ++seq) {
    sim::append(chunk, alarmPacket(seq, entries));
    if (chunk.size() >= chunkBytes) {
      chunks.push_back(std::move(chunk));
      chunk.clear();
    }
  }
  if (!chunk.empty()) chunks.push_back(std::move(chunk));
  return chunks;
}

}  // namespace bench
