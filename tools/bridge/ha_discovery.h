// Home Assistant discovery: the bridge as a device with its link to the
// platform; each machine as a device with its connectivity, its last event
// and an event entity for its CID events; each area seen as an alarm panel
// whose arm and disarm become the bridge's place and remove commands; each
// zone seen as a binary sensor. Every entity's availability is the
// bridge's own (PREFIX/link). The documents are copies of state, sent
// again when Home Assistant says it is online and after each connect.
#ifndef SDK4200_BRIDGE_HA_DISCOVERY_H
#define SDK4200_BRIDGE_HA_DISCOVERY_H

#include <set>
#include <string>
#include <vector>

#include "feature_config.h"
#include "payloads.h"
#include "site_state.h"

namespace bridge {

class HaDiscovery {
 public:
  // codes: the settings hold user codes, so the panels ask for one.
  HaDiscovery(std::string prefix, std::string haPrefix, std::string version, bool codes);

  // One of several platforms: its link topic keeps the bridge's last state
  // when the bridge is gone, so its entities also need the bridge's own
  // link topic (with the broker's last will) to say up.
  void setBridgeLinkTopic(std::string topic) { bridgeLink_ = std::move(topic); }

  // The topics to take: Home Assistant's status and the panels' commands.
  std::vector<std::string> topics() const;
  bool isStatusTopic(const std::string& topic) const { return topic == haPrefix_ + "/status"; }
  bool isForgetTopic(const std::string& topic) const { return topic == prefix_ + "/ha/forget"; }

  // The discovery documents (retained) of the entities not yet announced,
  // or of all of them; cidCodes are the event types of the event entities.
  std::vector<Publication> announce(SiteState& site, const std::vector<std::string>& cidCodes, bool all);
  // Empty retained documents that remove a machine's entities.
  std::vector<Publication> removal(const MachineState& m) const;

  // A panel's command (Home Assistant's action and its remote code) as the
  // bridge command it stands for: its name and body. False with the
  // result's members when it cannot be one.
  bool panelCommand(const std::string& topic, const std::string& body, SiteState& site,
                    const FeatureConfig& features, std::string* name, std::string* commandBody,
                    std::string* refusal) const;

 private:
  std::string device(const MachineState& m) const;
  std::string bridgeDevice() const;
  std::string availability() const;
  std::string machineId(const MachineState& m) const;
  void machineConfigs(const MachineState& m, const std::vector<std::string>& cidCodes,
                      std::vector<Publication>* out) const;

  const std::string prefix_, haPrefix_, version_, node_;
  const bool codes_;
  std::string bridgeLink_;           // empty: the platform's link topic is the bridge's
  std::set<std::string> announced_;  // the config topics sent since the last "all"
};

}  // namespace bridge

#endif  // SDK4200_BRIDGE_HA_DISCOVERY_H
