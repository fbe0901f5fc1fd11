#include "sim_request_log.h"

#include <cstdio>

#include "local_timestamp.h"
#include "sim_packet_types.h"

namespace sim {

namespace {

// A request record carries its parameters from byte 8 on.
constexpr size_t kParamsOffset = 8;

const char* requestName(int32_t type) {
  switch (type) {
    case kHeartbeat:
      return "heartbeat";
    case kOperatePlace:
      return "operate_place";
    case kOperateRemove:
      return "operate_remove";
    case kOperatePlaceGx204:
      return "operate_place_gx204";
    case kOperateBypass:
      return "operate_bypass";
    case kOperateBypassGx204:
      return "operate_bypass_gx204";
    case kGetMachineList:
      return "get_machinelist";
    case kGetMachineAreaInfo:
      return "get_machine_areainfo";
    case kSetExportType:
      return "set_export_type";
    default:
      return nullptr;
  }
}

int32_t paramWord(const Packet& packet, int i) {
  size_t at = kParamsOffset + 4 * static_cast<size_t>(i);
  return packet.body.size() >= at + 4 ? get32(&packet.body[at]) : 0;
}

}  // namespace

void operateWords(const Packet& packet, int32_t words[5]) {
  for (int i = 0; i < 5; ++i) words[i] = paramWord(packet, i);
}

std::string describeRequest(const Packet& packet) {
  char head[96];
  if (!packet.magicOk) {
    std::snprintf(head, sizeof head, "a header with a wrong magic (%02X %02X %02X %02X)", packet.raw[0],
                  packet.raw[1], packet.raw[2], packet.raw[3]);
    return head;
  }
  const char* name = requestName(packet.type);
  std::snprintf(head, sizeof head, "%s (0x%04X)", name ? name : "unknown type",
                static_cast<unsigned>(packet.type));
  std::string line = head;
  bool record = packet.type != kHeartbeat && packet.type != kGetMachineList;
  if (isOperateType(packet.type)) {
    line += " words";
    for (int i = 0; i < 5; ++i) line += " " + std::to_string(paramWord(packet, i));
  }
  switch (packet.type) {
    case kGetMachineAreaInfo:
      line += " machine " + std::to_string(paramWord(packet, 0));
      break;
    case kSetExportType: {
      int32_t form = paramWord(packet, 0);
      line += " form " + std::to_string(form) + (form == 1 ? " (JSON)" : form == 2 ? " (XML)" : " (unknown)");
      break;
    }
    default:
      break;
  }
  // Requests carry a whole 1516-byte record or nothing; say so when not.
  size_t expected = record && name ? kRecordSize : 0;
  if (!name || packet.body.size() != expected) {
    line += " value " + std::to_string(packet.value) + " length " + std::to_string(packet.length);
    if (name) line += " (expected " + std::to_string(expected) + ")";
  }
  return line;
}

void logLine(const std::string& text) {
  std::string line = "sdk4200-sim " + tools::localTimestamp(false) + " " + text + "\n";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

}  // namespace sim
