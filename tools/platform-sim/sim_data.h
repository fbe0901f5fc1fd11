// The simulator's data: the CID dictionary it sends and the alarm machines
// it plays. It comes from a small UTF-8 text file, one entry per line:
//
//   # a comment
//   cid code=130 level=1 type=盗警 memo=盗窃报警
//   machine id=1 ip=192.168.1.20 port=7000 commtype=1 model=standard areas=2 zones=16 name=一号仓库
//
// Values hold no blanks. Texts are converted to GBK as they are read, and
// each must fit its field on the wire once converted.
#ifndef SDK4200_SIM_DATA_H
#define SDK4200_SIM_DATA_H

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct CidEntry {
  std::string code;  // 1 to 8 bytes; alarms refer to codes of three hex digits
  int32_t level = 0;
  std::string type;  // GBK, at most 16 bytes
  std::string memo;  // GBK, at most 32 bytes
};

struct MachineConfig {
  int32_t id = 0;    // what the requests name the machine by; unique, positive
  std::string ip;    // at most 31 characters
  int32_t port = 0;  // 0..65535
  int32_t commtype = 0;
  bool gx204 = false;  // the model that takes the gx204 variants of place and bypass
  int areas = 1;       // 1..8
  int zones = 8;       // 1..255
  std::string name;    // GBK, at most 64 bytes; used in answer texts only
};

struct SimData {
  std::vector<CidEntry> cids;
  std::vector<MachineConfig> machines;
};

// Parses the text of a data file. On failure, error is one line naming
// the source and the line: "NAME:LINE: what is wrong".
bool parseSimData(const std::string& text, const std::string& sourceName, SimData* out, std::string* error);

// Reads and parses the file at path.
bool loadSimData(const std::string& path, SimData* out, std::string* error);

// The data file that ships with the simulator, built into the program.
const std::string& defaultSimDataText();

}  // namespace sim

#endif  // SDK4200_SIM_DATA_H
