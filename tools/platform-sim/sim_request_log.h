// What the simulator writes to standard error: one line per event, with the
// local time, and every packet received decoded by its type.
#ifndef SDK4200_SIM_REQUEST_LOG_H
#define SDK4200_SIM_REQUEST_LOG_H

#include <string>

#include "sim_platform.h"

namespace sim {

// "operate_place (0x0305) words 1 9 0 0 2", "set_export_type (0x0500) form 2 (XML)", ...
std::string describeRequest(const Packet& packet);

// The parameter words of an operate request (zero where the body is short).
void operateWords(const Packet& packet, int32_t words[5]);

// One line on standard error: "sdk4200-sim HH:MM:SS.mmm text".
void logLine(const std::string& text);

}  // namespace sim

#endif  // SDK4200_SIM_REQUEST_LOG_H
