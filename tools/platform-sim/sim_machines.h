// The state of the simulated alarm machines and what the operate requests
// do to it. The platform gives the five parameter words of an operate
// request their meaning; this simulator reads them as follows (word 0 is
// always the machine's id):
//
//   place, remove          word 4 area, word 1 user
//   place_gx204            word 1 area, word 3 user        (gx204 machines only)
//   bypass                 word 2 zone, word 4 1 bypass / 0 restore
//   bypass_gx204           word 1 area, word 2 zone, word 3 1 bypass / 0 restore (gx204 only)
//
// A request it cannot carry out (an unknown machine, a value out of range,
// the wrong model) is refused; the platform then sends the request's own
// packet type back.
#ifndef SDK4200_SIM_MACHINES_H
#define SDK4200_SIM_MACHINES_H

#include <cstdint>
#include <string>
#include <vector>

#include "sim_codec.h"
#include "sim_data.h"

namespace sim {

struct MachineState {
  MachineConfig config;
  int32_t status = 1;          // as reported in status packets: 1 online, 0 offline
  std::vector<bool> armed;     // per area, area n at n - 1
  std::vector<bool> bypassed;  // per zone, zone n at n - 1
  int areaOfZone(int zone) const { return (zone - 1) * config.areas / config.zones + 1; }
};

struct OperateOutcome {
  bool done = false;
  const MachineState* machine = nullptr;  // set when done
  AlarmEntry report{};                    // the entry that reports the change, when done
  std::string what;                       // for the log: what was done, or why not
};

class MachineSet {
 public:
  explicit MachineSet(const std::vector<MachineConfig>& configs);

  OperateOutcome operate(int32_t type, const int32_t words[5]);
  const MachineState* find(int32_t id) const;
  const std::vector<MachineState>& all() const { return machines_; }
  // Sets a machine's reported status; returns the machine.
  const MachineState& setStatus(size_t index, int32_t status);

 private:
  MachineState* findMutable(int32_t id);
  OperateOutcome arm(int32_t id, int32_t area, int32_t user, bool on, bool gx204);
  OperateOutcome bypass(int32_t id, int32_t area, int32_t zone, int32_t on, bool gx204);

  std::vector<MachineState> machines_;
};

}  // namespace sim

#endif  // SDK4200_SIM_MACHINES_H
