#include "sim_answers.h"

#include <algorithm>

#include "sim_packet_types.h"

namespace sim {

namespace {

// GBK bytes of 布防 (armed) and 撤防 (disarmed).
const char kArmedText[] = "\xB2\xBC\xB7\xC0";
const char kDisarmedText[] = "\xB3\xB7\xB7\xC0";

const char kXmlProlog[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// Writes one record of named values in either form: {"k":v,...} or
// <tag><k>v</k>...</tag>.
class Composer {
 public:
  explicit Composer(int form) : xml_(form == kFormXml) {}

  void open(const char* tag) {
    text_ += xml_ ? std::string("<") + tag + ">" : std::string("{");
    first_ = true;
  }
  void close(const char* tag) {
    text_ += xml_ ? std::string("</") + tag + ">" : std::string("}");
    first_ = false;
  }
  void number(const char* key, int64_t v) { field(key, std::to_string(v), false); }
  void text(const char* key, const std::string& v) { field(key, v, true); }
  // A list of records: "key":[...] in JSON; the records follow in XML.
  void beginList(const char* key) {
    if (!xml_) {
      separate();
      text_ += std::string("\"") + key + "\":[";
      first_ = true;
    }
  }
  void endList() {
    if (!xml_) text_ += "]";
    first_ = false;
  }
  void item() { separate(); }
  std::string take() { return std::move(text_); }

 private:
  void separate() {
    if (!xml_ && !first_) text_ += ",";
    first_ = false;
  }
  void field(const char* key, const std::string& v, bool quoted) {
    if (xml_) {
      text_ += std::string("<") + key + ">" + v + "</" + key + ">";
      return;
    }
    separate();
    text_ += std::string("\"") + key + "\":" + (quoted ? "\"" + v + "\"" : v);
  }

  bool xml_;
  bool first_ = true;
  std::string text_;
};

std::string begin(Composer& c, int form, const char* message) {
  std::string prolog = form == kFormXml ? kXmlProlog : "";
  c.open("Response");
  c.text("message", message);
  return prolog;
}

}  // namespace

std::string machineListText(const std::vector<MachineState>& machines, int form) {
  Composer c(form);
  std::string prolog = begin(c, form, "machinelist");
  c.number("count", static_cast<int64_t>(machines.size()));
  c.beginList("machines");
  for (const MachineState& m : machines) {
    c.item();
    c.open("machine");
    c.number("id", m.config.id);
    c.text("ip", m.config.ip);
    c.number("port", m.config.port);
    c.number("commtype", m.config.commtype);
    c.text("model", m.config.gx204 ? "gx204" : "standard");
    c.text("name", m.config.name);
    c.number("status", m.status);
    c.number("areas", m.config.areas);
    c.number("zones", m.config.zones);
    c.close("machine");
  }
  c.endList();
  c.close("Response");
  return prolog + c.take();
}

std::string areaInfoText(int32_t id, const MachineState* machine, int form) {
  Composer c(form);
  std::string prolog = begin(c, form, "areainfo");
  c.number("id", id);
  c.number("result", machine ? 1 : 0);
  c.beginList("areas");
  for (int a = 1; machine && a <= machine->config.areas; ++a) {
    bool armed = machine->armed[static_cast<size_t>(a - 1)];
    std::string bypassed;
    for (int z = 1; z <= machine->config.zones; ++z) {
      if (machine->areaOfZone(z) != a || !machine->bypassed[static_cast<size_t>(z - 1)]) continue;
      bypassed += (bypassed.empty() ? "" : ",") + std::to_string(z);
    }
    c.item();
    c.open("area");
    c.number("area", a);
    c.number("armed", armed ? 1 : 0);
    c.text("state", armed ? kArmedText : kDisarmedText);
    c.text("bypassed", bypassed);
    c.close("area");
  }
  c.endList();
  c.close("Response");
  return prolog + c.take();
}

bool sendAnswer(Platform& platform, int32_t type, const std::string& text) {
  if (!platform.sendPacket(type, kChunkBegin)) return false;
  for (size_t at = 0; at < text.size(); at += kAnswerChunkBytes) {
    size_t n = std::min(kAnswerChunkBytes, text.size() - at);
    Bytes chunk(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + n));
    if (!platform.sendPacket(type, kChunkData, chunk)) return false;
  }
  return platform.sendPacket(type, kChunkEnd);
}

}  // namespace sim
