/*
 * Builds the MQTT documents that make the bridge, its machines, areas and zones appear in Home
 * Assistant, and turns panel commands coming back into bridge commands. announce walks the site
 * state and returns the documents whose marks are not yet in announced_; removal builds the same
 * config topics with empty bodies. panelCommand reverses the command topic that announce wrote
 * into each panel. Topics and ids must therefore be built alike in all three, from machineId,
 * machineLevels and node_. The JSON is joined from text fragments, with the caller placing the
 * commas between them.
 */
#include "ha_discovery.h"

#include <cstdio>

#include "command_safety.h"
#include "commands.h"
#include "json.h"
#include "library_message.h"
#include "text_parse.h"

namespace bridge {

namespace {

// The result carries its own quotation marks, so it is joined into a document as a complete JSON
// value.
std::string quoted(const std::string& s) {
  std::string out;
  tools::appendJsonString(s, &out);
  return out;
}

// A discovery id: letters, digits, '_' and '-' only.
std::string idPart(const std::string& s) {
  std::string out;
  for (char c : s) {
    // '_' is missing from the test because it is replaced by itself. The mapping loses
    // information: "a.b" and "a_b" both become "a_b", which is why machineId adds a hash.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += ok ? c : '_';
  }
  return out;
}

// Tells apart machines whose addresses differ only where idPart made them alike.
std::string shortHash(const std::string& s) {
  // This is 32-bit FNV-1a, with unsigned overflow as part of the method. The result goes into
  // unique ids and retained topics, so another hash would make every machine look new to Home
  // Assistant and leave the old documents at the broker.
  uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  char text[9];
  std::snprintf(text, sizeof text, "%08x", h);
  return text;
}

// Two topic levels, address and port. panelCommand compares against the same two forms, so they
// must change together.
std::string machineLevels(const MachineState& m) {
  return topicLevel(m.ip) + "/" + topicLevel(std::to_string(m.port));
}

// Retained, so that the broker hands the document to a Home Assistant that subscribes later.
Publication config(const std::string& topic, const std::string& doc) {
  Publication p;
  p.topic = topic;
  p.members = doc;  // the whole document: discovery is published as it is
  p.retain = true;
  return p;
}

}  // namespace

// node_ is built from the member prefix_, as the parameter has been moved from by then. This
// relies on prefix_ being declared before node_.
HaDiscovery::HaDiscovery(std::string prefix, std::string haPrefix, std::string version, bool codes)
    : prefix_(std::move(prefix)),
      haPrefix_(std::move(haPrefix)),
      version_(std::move(version)),
      node_("sdk4200_" + idPart(prefix_)),
      codes_(codes) {}

// The three '+' stand for address, port and area, the levels that panelCommand takes apart.
std::vector<std::string> HaDiscovery::topics() const {
  return {haPrefix_ + "/status", prefix_ + "/ha/area/+/+/+/set", prefix_ + "/ha/forget"};
}

// A fragment without a trailing comma. When a bridge link topic is set, mode "all" makes an entity
// available only while both topics say up; otherwise the one link topic decides.
std::string HaDiscovery::availability() const {
  const std::string rule =
      ",\"value_template\":\"{{ 'online' if value_json.bridge == 'up' else 'offline' }}\"}";
  if (bridgeLink_.empty()) return "\"availability\":[{\"topic\":" + quoted(prefix_ + "/link") + rule + "]";
  return "\"availability\":[{\"topic\":" + quoted(prefix_ + "/link") + rule +
         ",{\"topic\":" + quoted(bridgeLink_) + rule + "],\"availability_mode\":\"all\"";
}

// The identifier here must equal the via_device of device(), which hangs each machine under the
// bridge.
std::string HaDiscovery::bridgeDevice() const {
  return "\"device\":{\"identifiers\":[" + quoted(node_ + "_bridge") +
         "],\"name\":" + quoted("sdk4200-bridge " + prefix_) +
         ",\"model\":\"sdk4200-bridge\",\"sw_version\":" + quoted(version_) + "}";
}

// The hash covers the unaltered address and port, so machines that idPart makes alike still get
// different ids in practice.
std::string HaDiscovery::machineId(const MachineState& m) const {
  return idPart(m.ip) + "_" + std::to_string(m.port) + "_" + shortHash(m.ip + ":" + std::to_string(m.port));
}

// The name is only for display and may change; the identifier rests on address and port, so a
// renamed machine stays the same device.
std::string HaDiscovery::device(const MachineState& m) const {
  const std::string where = m.ip + ":" + std::to_string(m.port);
  return "\"device\":{\"identifiers\":[" + quoted(node_ + "_" + machineId(m)) +
         "],\"name\":" + quoted(m.name.empty() ? where : m.name + " (" + where + ")") +
         ",\"model\":\"alarm machine\",\"via_device\":" + quoted(node_ + "_bridge") + "}";
}

// Adds two documents, or three when there are CID codes. removal calls this too, so an entity
// added here is also removed there.
void HaDiscovery::machineConfigs(const MachineState& m, const std::vector<std::string>& cidCodes,
                                 std::vector<Publication>* out) const {
  const std::string mid = machineId(m);
  const std::string uid = node_ + "_" + mid;
  const std::string stateTopic = prefix_ + "/state/machine/" + machineLevels(m);
  // A status other than online or offline renders None, which Home Assistant shows as unknown
  // rather than as disconnected.
  out->push_back(config(haPrefix_ + "/binary_sensor/" + node_ + "/" + mid + "_connectivity/config",
                        "{\"name\":\"Connectivity\",\"unique_id\":" + quoted(uid + "_connectivity") +
                            ",\"device_class\":\"connectivity\",\"state_topic\":" + quoted(stateTopic) +
                            ",\"value_template\":\"{% if value_json.status == 'online' %}ON{% elif "
                            "value_json.status == 'offline' "
                            "%}OFF{% else %}None{% endif %}\"," +
                            availability() + "," + device(m) + "}"));
  // Before the first event the state is 'None', and the attributes template falls back to {} so
  // that it still renders a JSON object.
  out->push_back(
      config(haPrefix_ + "/sensor/" + node_ + "/" + mid + "_last_event/config",
             "{\"name\":\"Last event\",\"unique_id\":" + quoted(uid + "_last_event") +
                 ",\"state_topic\":" + quoted(stateTopic) +
                 ",\"value_template\":\"{{ (value_json.last_event.cidcode ~ ' ' ~ "
                 "value_json.last_event.memo) if value_json.last_event else 'None' }}\","
                 "\"json_attributes_topic\":" +
                 quoted(stateTopic) +
                 ",\"json_attributes_template\":\"{{ (value_json.last_event or {}) | tojson }}\"," +
                 availability() + "," + device(m) + "}"));
  // An event entity accepts only the types it lists, so it is left out until the codes are known.
  if (!cidCodes.empty()) {
    std::string types = "[";
    // A size above 1 means something follows the "[", so the comma goes only between entries: A
    // and B give ["A","B"].
    for (const std::string& c : cidCodes) types += (types.size() > 1 ? "," : "") + quoted(c);
    types += "]";
    out->push_back(
        config(haPrefix_ + "/event/" + node_ + "/" + mid + "_cid/config",
               "{\"name\":\"CID event\",\"unique_id\":" + quoted(uid + "_cid") + ",\"state_topic\":" +
                   quoted(prefix_ + "/alarm/" + machineLevels(m)) + ",\"event_types\":" + types +
                   ",\"value_template\":\"{{ {'event_type': value_json.cidcode, 'level': "
                   "value_json.cidlevel, 'type': "
                   "value_json.cidtype, 'memo': value_json.cidmemo, 'area': value_json.partcode, 'zone': "
                   "value_json.guardcode} | tojson }}\"," +
                   availability() + "," + device(m) + "}"));
  }
}

// announced_ holds marks made of kind, id and machine name, not topics. The name is part of each
// mark because every document of a machine carries it in its device block; a new name gives new
// marks and sends them all again.
std::vector<Publication> HaDiscovery::announce(SiteState& site, const std::vector<std::string>& cidCodes,
                                               bool all) {
  if (all) announced_.clear();
  std::vector<Publication> docs;
  // The set is empty on the first call and after a reset by all. The bridge's own document leaves
  // no mark; the marks of machines are what stop it from being repeated.
  if (announced_.empty()) {
    docs.push_back(
        config(haPrefix_ + "/binary_sensor/" + node_ + "/platform_link/config",
               "{\"name\":\"Platform link\",\"unique_id\":" + quoted(node_ + "_platform_link") +
                   ",\"device_class\":\"connectivity\",\"entity_category\":\"diagnostic\","
                   "\"state_topic\":" +
                   quoted(prefix_ + "/link") +
                   ",\"value_template\":\"{{ 'ON' if value_json.platform == 'up' else 'OFF' }}\"," +
                   availability() + "," + bridgeDevice() + "}"));
  }
  // The mark records only whether codes exist, not which ones; a changed list goes out with the
  // next call that sets all.
  const bool codes = !cidCodes.empty();
  site.forEach([&](const MachineState& m) {
    const std::string mid = machineId(m);
    // A machine's configs go out again once the codes are known or it has a name.
    const std::string machineMark = "m " + mid + (codes ? " codes" : "") + " " + m.name;
    // insert reports true only for a mark not seen before, so testing and remembering are one
    // step.
    if (announced_.insert(machineMark).second) machineConfigs(m, cidCodes, &docs);
    for (const auto& a : m.areas) {
      const std::string area = std::to_string(a.first);
      const std::string aid = mid + "_area" + area;
      // An open alarm outranks the arming state in the panel's template. Only arm_away is offered
      // because panelCommand accepts no other way of arming, and the command template produces the
      // body it parses. With REMOTE_CODE the typed code is sent along for the bridge to check.
      if (announced_.insert("a " + aid + " " + m.name).second) {
        const std::string stateTopic = prefix_ + "/state/area/" + machineLevels(m) + "/" + area;
        docs.push_back(config(
            haPrefix_ + "/alarm_control_panel/" + node_ + "/" + aid + "/config",
            "{\"name\":" + quoted("Area " + area) + ",\"unique_id\":" + quoted(node_ + "_" + aid) +
                ",\"state_topic\":" + quoted(stateTopic) +
                ",\"value_template\":\"{% if value_json.open_alarms | length > 0 %}triggered{% elif "
                "value_json.arming == 'armed' %}armed_away{% elif value_json.arming == 'armed_stay' "
                "%}armed_home{% "
                "elif value_json.arming == 'disarmed' %}disarmed{% else %}None{% endif "
                "%}\",\"command_topic\":" +
                quoted(prefix_ + "/ha/area/" + machineLevels(m) + "/" + area + "/set") +
                ",\"command_template\":\"{{ {'action': action, 'code': code} | tojson }}\","
                "\"supported_features\":[\"arm_away\"]," +
                (codes_ ? "\"code\":\"REMOTE_CODE\",\"code_arm_required\":true,\"code_disarm_required\":true,"
                        : "\"code_arm_required\":false,\"code_disarm_required\":false,") +
                "\"json_attributes_topic\":" + quoted(stateTopic) + "," + availability() + "," + device(m) +
                "}"));
      }
      for (const auto& z : a.second.zones) {
        const std::string zone = std::to_string(z.first);
        const std::string zid = aid + "_zone" + zone;
        // The area and machine are part of the zone's id, so zone 1 of area 1 and zone 1 of area 2
        // have separate marks.
        if (!announced_.insert("z " + zid + " " + m.name).second) continue;
        const std::string stateTopic = prefix_ + "/state/zone/" + machineLevels(m) + "/" + area + "/" + zone;
        docs.push_back(
            config(haPrefix_ + "/binary_sensor/" + node_ + "/" + zid + "/config",
                   "{\"name\":" + quoted("Area " + area + " zone " + zone) +
                       ",\"unique_id\":" + quoted(node_ + "_" + zid) +
                       ",\"device_class\":\"safety\",\"state_topic\":" + quoted(stateTopic) +
                       ",\"value_template\":\"{{ 'ON' if value_json.alarm else 'OFF' }}\","
                       "\"json_attributes_topic\":" +
                       quoted(stateTopic) +
                       ",\"json_attributes_template\":\"{{ (value_json.last_event or {}) | tojson }}\"," +
                       availability() + "," + device(m) + "}"));
      }
    }
  });
  return docs;
}

// Covers the areas and zones present in m, so it needs the machine's state as it was before being
// forgotten.
std::vector<Publication> HaDiscovery::removal(const MachineState& m) const {
  std::vector<Publication> out;
  std::vector<Publication> configs;
  // The placeholder code makes machineConfigs include the event entity; its text does not matter,
  // since only the topics are kept.
  machineConfigs(m, {"x"}, &configs);
  const std::string mid = machineId(m);
  for (const auto& a : m.areas) {
    const std::string aid = mid + "_area" + std::to_string(a.first);
    configs.push_back(config(haPrefix_ + "/alarm_control_panel/" + node_ + "/" + aid + "/config", ""));
    for (const auto& z : a.second.zones)
      configs.push_back(config(
          haPrefix_ + "/binary_sensor/" + node_ + "/" + aid + "_zone" + std::to_string(z.first) + "/config",
          ""));
  }
  for (Publication& p : configs) {
    p.members.clear();  // an empty retained document removes the entity
    out.push_back(std::move(p));
  }
  return out;
}

// On success fills *name and *commandBody; on refusal only *refusal is set. The checks run from
// topic to machine, body and platform number, and the first that fails gives the reason.
bool HaDiscovery::panelCommand(const std::string& topic, const std::string& body, SiteState& site,
                               const FeatureConfig& features, std::string* name, std::string* commandBody,
                               std::string* refusal) const {
  // PREFIX/ha/area/<ip level>/<port>/<area>/set
  const std::string head = prefix_ + "/ha/area/";
  std::vector<std::string> levels;
  // Splits what follows the head at each '/', keeping empty levels, so "A/7/1/set" gives four and
  // a trailing '/' gives a fifth and is refused. A topic shorter than the head gives none.
  for (size_t at = head.size(), next; at <= topic.size(); at = next + 1) {
    next = topic.find('/', at);
    if (next == std::string::npos) next = topic.size();
    levels.push_back(topic.substr(at, next - at));
  }
  auto refuse = [&](const std::string& reason) {
    *refusal = commandResult("null", "ha_area", "bad arguments", reason, "");
    return false;
  };
  if (topic.compare(0, head.size(), head) != 0 || levels.size() != 4 || levels[3] != "set")
    return refuse("not a panel's command topic");
  const MachineState* found = nullptr;
  MachineState m;
  site.forEach([&](const MachineState& each) {
    // topicLevel cannot be undone, so each machine's address is encoded and compared instead of
    // decoding the topic. The first match is copied, and nothing points into the site state after
    // the walk.
    if (!found && topicLevel(each.ip) == levels[0] && std::to_string(each.port) == levels[1]) {
      m = each;
      found = &m;
    }
  });
  int32_t area = -1;
  // The order matters: area is parsed before it is looked up, and a machine must have been found
  // first.
  if (!found || !tools::parseInt32(levels[2], 0, 255, &area) || m.areas.find(area) == m.areas.end())
    return refuse("no such machine and area in the site state");
  tools::JsonValue parsed;
  std::string why;
  if (!tools::parseJson(body, &parsed, &why) || parsed.type != tools::JsonValue::Type::Object)
    return refuse("the body must be {\"action\":...,\"code\":...}");
  const tools::JsonValue* action = parsed.find("action");
  const tools::JsonValue* code = parsed.find("code");
  // A missing action or one that is not a string becomes empty and is refused by the next test.
  const std::string act = action && action->type == tools::JsonValue::Type::String ? action->text : "";
  if (act != "ARM_AWAY" && act != "DISARM") return refuse("the action must be ARM_AWAY or DISARM");
  // A negative id marks a machine whose platform number has not been learned; the command body
  // needs that number.
  if (m.id < 0)
    return refuse("the platform's number for machine " + m.ip + ":" + std::to_string(m.port) +
                  " is not known yet (it comes with a machine list)");
  // A missing or null code counts as none given, and the body then has no code member.
  const std::string given = code && code->type == tools::JsonValue::Type::String ? code->text : "";
  // The code says who the user is; the command's check then holds it to that user.
  int user = 0;
  // The loop runs to the end in ascending user order, so if two users share a code the higher
  // number is taken. Without a match the user stays 0.
  for (const auto& u : features.userCodes)
    if (codesMatch(given, u.second)) user = u.first;
  *name = act == "ARM_AWAY" ? "place" : "remove";
  *commandBody =
      "{\"id\":" + quoted("ha " + act + " " + m.ip + ":" + std::to_string(m.port) + " area " + levels[2]) +
      ",\"machine\":" + std::to_string(m.id) + ",\"area\":" + std::to_string(area) +
      ",\"user\":" + std::to_string(user) + (given.empty() ? "" : ",\"code\":" + quoted(given)) + "}";
  return true;
}

}  // namespace bridge
