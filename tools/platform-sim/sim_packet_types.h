// The packet types of the link, as the simulator names them.
#ifndef SDK4200_SIM_PACKET_TYPES_H
#define SDK4200_SIM_PACKET_TYPES_H

#include <cstdint>

namespace sim {

constexpr int32_t kHeartbeat = 0x0300;
constexpr int32_t kCidInfo = 0x0302;
constexpr int32_t kAlarm = 0x0303;
constexpr int32_t kMachineStatus = 0x0304;
constexpr int32_t kOperatePlace = 0x0305;
constexpr int32_t kOperateRemove = 0x0306;
constexpr int32_t kOperatePlaceGx204 = 0x0307;
constexpr int32_t kOperateBypass = 0x0308;
constexpr int32_t kOperateBypassGx204 = 0x0309;
constexpr int32_t kGetMachineList = 0x0400;
constexpr int32_t kGetMachineAreaInfo = 0x0401;
constexpr int32_t kSetExportType = 0x0500;

inline bool isOperateType(int32_t type) { return type >= kOperatePlace && type <= kOperateBypassGx204; }

// Roles of the packets of an answer, in their `value`.
constexpr int32_t kChunkBegin = 1;
constexpr int32_t kChunkData = 2;
constexpr int32_t kChunkEnd = 3;

}  // namespace sim

#endif  // SDK4200_SIM_PACKET_TYPES_H
