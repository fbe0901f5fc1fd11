#include "sim_machines.h"

#include "sim_packet_types.h"

namespace sim {

namespace {

// Alarm entry kinds and codes that report the changes the requests make.
constexpr uint8_t kKindOpening = 2;  // disarmed
constexpr uint8_t kKindClosing = 4;  // armed
constexpr uint8_t kKindEvent = 1;
constexpr uint8_t kKindRestore = 3;
constexpr uint16_t kCodeOpenClose = 0x401;
constexpr uint16_t kCodeBypass = 0x570;

OperateOutcome refused(const std::string& why) {
  OperateOutcome o;
  o.what = why;
  return o;
}

}  // namespace

MachineSet::MachineSet(const std::vector<MachineConfig>& configs) {
  for (const MachineConfig& config : configs) {
    MachineState m;
    m.config = config;
    m.armed.assign(static_cast<size_t>(config.areas), false);
    m.bypassed.assign(static_cast<size_t>(config.zones), false);
    machines_.push_back(m);
  }
}

const MachineState* MachineSet::find(int32_t id) const {
  for (const MachineState& m : machines_)
    if (m.config.id == id) return &m;
  return nullptr;
}

MachineState* MachineSet::findMutable(int32_t id) { return const_cast<MachineState*>(find(id)); }

const MachineState& MachineSet::setStatus(size_t index, int32_t status) {
  machines_[index].status = status;
  return machines_[index];
}

OperateOutcome MachineSet::operate(int32_t type, const int32_t w[5]) {
  switch (type) {
    case kOperatePlace:
      return arm(w[0], w[4], w[1], true, false);
    case kOperateRemove:
      return arm(w[0], w[4], w[1], false, false);
    case kOperatePlaceGx204:
      return arm(w[0], w[1], w[3], true, true);
    case kOperateBypass:
      return bypass(w[0], 0, w[2], w[4], false);
    case kOperateBypassGx204:
      return bypass(w[0], w[1], w[2], w[3], true);
    default:
      return refused("not an operate request");
  }
}

OperateOutcome MachineSet::arm(int32_t id, int32_t area, int32_t user, bool on, bool gx204) {
  MachineState* m = findMutable(id);
  if (!m) return refused("no machine " + std::to_string(id));
  if (gx204 && !m->config.gx204) return refused("machine " + std::to_string(id) + " is not a gx204");
  if (area < 1 || area > m->config.areas)
    return refused("machine " + std::to_string(id) + " has no area " + std::to_string(area));
  if (user < 0 || user > 255) return refused("user " + std::to_string(user) + " is not 0..255");
  m->armed[static_cast<size_t>(area - 1)] = on;
  OperateOutcome o;
  o.done = true;
  o.machine = m;
  o.report = {on ? kKindClosing : kKindOpening, kCodeOpenClose, static_cast<uint8_t>(area),
              static_cast<uint8_t>(user)};
  o.what = std::string(on ? "armed" : "disarmed") + " area " + std::to_string(area) + " of machine " +
           std::to_string(id) + " for user " + std::to_string(user);
  return o;
}

OperateOutcome MachineSet::bypass(int32_t id, int32_t area, int32_t zone, int32_t on, bool gx204) {
  MachineState* m = findMutable(id);
  if (!m) return refused("no machine " + std::to_string(id));
  if (gx204 && !m->config.gx204) return refused("machine " + std::to_string(id) + " is not a gx204");
  if (zone < 1 || zone > m->config.zones)
    return refused("machine " + std::to_string(id) + " has no zone " + std::to_string(zone));
  if (area == 0) area = m->areaOfZone(zone);
  if (area != m->areaOfZone(zone))
    return refused("zone " + std::to_string(zone) + " is not in area " + std::to_string(area));
  if (on != 0 && on != 1) return refused("bypass switch " + std::to_string(on) + " is not 0 or 1");
  m->bypassed[static_cast<size_t>(zone - 1)] = on == 1;
  OperateOutcome o;
  o.done = true;
  o.machine = m;
  o.report = {on == 1 ? kKindEvent : kKindRestore, kCodeBypass, static_cast<uint8_t>(area),
              static_cast<uint8_t>(zone)};
  o.what = std::string(on == 1 ? "bypassed" : "restored") + " zone " + std::to_string(zone) + " of machine " +
           std::to_string(id);
  return o;
}

}  // namespace sim
