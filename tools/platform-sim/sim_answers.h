// The simulator's answers to the list requests: texts in the form the
// client last chose (1 JSON, 2 XML), in GBK, sent as begin, data and end
// packets of the request's type.
#ifndef SDK4200_SIM_ANSWERS_H
#define SDK4200_SIM_ANSWERS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sim_machines.h"
#include "sim_platform.h"

namespace sim {

constexpr int kFormJson = 1;
constexpr int kFormXml = 2;

// Text bytes per data packet: well under the 1499 a packet may carry, so
// that a list of a few machines already takes several packets.
constexpr size_t kAnswerChunkBytes = 1024;

std::string machineListText(const std::vector<MachineState>& machines, int form);
// machine null: the machine asked for is not known.
std::string areaInfoText(int32_t id, const MachineState* machine, int form);

// Sends text as one answer of the given type; false when the link failed.
bool sendAnswer(Platform& platform, int32_t type, const std::string& text);

}  // namespace sim

#endif  // SDK4200_SIM_ANSWERS_H
