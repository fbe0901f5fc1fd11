// What a command must show before it is carried out, beyond its
// arguments: that it is not stale (its time_ms within the bound of the
// bridge's clock) and, where the settings hold user codes, the code of its
// user. The code is taken out of the command here and goes no further:
// it is never stored, logged or echoed.
#ifndef SDK4200_BRIDGE_COMMAND_SAFETY_H
#define SDK4200_BRIDGE_COMMAND_SAFETY_H

#include <cstdint>
#include <string>

#include "feature_config.h"

namespace bridge {

struct SafetyCheck {
  bool pass = true;
  std::string refusal;  // the result's members when it does not pass
  std::string body;     // what the command runner gets: the body without time_ms and code
};

SafetyCheck checkCommandSafety(const std::string& name, const std::string& body,
                               const FeatureConfig& features, int64_t nowMs);

// MQTT 5 correlation data goes back with a result: in its payload as
// ,"correlation_data":"BASE64" (empty for none), from which the publisher
// takes it again for the result's own property.
std::string correlationMember(const std::string& bytes);
bool correlationFromPayload(const std::string& payload, std::string* bytes);

// A code compared in a time that does not depend on where it differs.
bool codesMatch(const std::string& given, const std::string& code);

// The command names whose calls change a machine (arm, disarm, bypass).
bool isOperateCommand(const std::string& name);

}  // namespace bridge

#endif  // SDK4200_BRIDGE_COMMAND_SAFETY_H
