#include "sim_data.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "gbk_text.h"
#include "text_parse.h"

namespace sim {

namespace {

using Fields = std::map<std::string, std::string>;

// One line's words after its kind: key=value pairs, each key once.
bool splitFields(std::istringstream& words, Fields* fields, std::string* problem) {
  std::string word;
  while (words >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || eq == 0) {
      *problem = "expected key=value, found \"" + word + "\"";
      return false;
    }
    if (!fields->emplace(word.substr(0, eq), word.substr(eq + 1)).second) {
      *problem = "key \"" + word.substr(0, eq) + "\" given twice";
      return false;
    }
  }
  return true;
}

// Takes the fields a line kind needs, in turn; the first problem sticks.
class FieldReader {
 public:
  FieldReader(Fields& fields, std::string* problem) : fields_(fields), problem_(problem) {}

  bool ok() const { return problem_->empty(); }

  std::string text(const char* key) {
    if (!ok()) return {};
    auto it = fields_.find(key);
    if (it == fields_.end()) {
      *problem_ = std::string("missing ") + key + "=";
      return {};
    }
    std::string v = it->second;
    fields_.erase(it);
    return v;
  }

  // A text sent in GBK within a field of `width` bytes.
  std::string gbk(const char* key, size_t width) {
    std::string utf8 = text(key);
    if (!ok()) return {};
    std::string out;
    if (!tools::utf8ToGbk(utf8, &out)) {
      *problem_ = std::string(key) + "= is not UTF-8 text that GBK can hold";
    } else if (out.size() > width) {
      *problem_ = std::string(key) + "= takes " + std::to_string(out.size()) + " bytes in GBK, at most " +
                  std::to_string(width) + " fit";
    }
    return out;
  }

  int32_t number(const char* key, int32_t min, int32_t max) {
    std::string t = text(key);
    int32_t v = 0;
    if (ok() && !tools::parseInt32(t, min, max, &v))
      *problem_ = std::string(key) + "= must be a whole number from " + std::to_string(min) + " to " +
                  std::to_string(max);
    return v;
  }

  void noneLeft() {
    if (ok() && !fields_.empty()) *problem_ = "unknown key \"" + fields_.begin()->first + "\"";
  }

 private:
  Fields& fields_;
  std::string* problem_;
};

bool readCid(FieldReader& r, CidEntry* cid, std::string* problem) {
  cid->code = r.text("code");
  if (r.ok() && (cid->code.empty() || cid->code.size() > 8)) *problem = "code= takes 1 to 8 characters";
  cid->level = r.number("level", INT32_MIN, INT32_MAX);
  cid->type = r.gbk("type", 16);
  cid->memo = r.gbk("memo", 32);
  r.noneLeft();
  return r.ok();
}

bool readMachine(FieldReader& r, MachineConfig* m, std::string* problem) {
  m->id = r.number("id", 1, INT32_MAX);
  m->ip = r.text("ip");
  if (r.ok() && (m->ip.empty() || m->ip.size() > 31)) *problem = "ip= takes 1 to 31 characters";
  m->port = r.number("port", 0, 65535);
  m->commtype = r.number("commtype", INT32_MIN, INT32_MAX);
  std::string model = r.text("model");
  if (r.ok() && model != "standard" && model != "gx204") *problem = "model= is standard or gx204";
  m->gx204 = model == "gx204";
  m->areas = r.number("areas", 1, 8);
  m->zones = r.number("zones", 1, 255);
  m->name = r.gbk("name", 64);
  r.noneLeft();
  return r.ok();
}

}  // namespace

bool parseSimData(const std::string& text, const std::string& sourceName, SimData* out, std::string* error) {
  SimData data;
  std::set<std::string> codes;
  std::set<int32_t> ids;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind) || kind[0] == '#') continue;
    Fields fields;
    std::string problem;
    FieldReader reader(fields, &problem);
    if (!splitFields(words, &fields, &problem)) {
      // problem says what
    } else if (kind == "cid") {
      CidEntry cid;
      if (readCid(reader, &cid, &problem) && !codes.insert(cid.code).second)
        problem = "code " + cid.code + " given twice";
      data.cids.push_back(cid);
    } else if (kind == "machine") {
      MachineConfig m;
      if (readMachine(reader, &m, &problem) && !ids.insert(m.id).second)
        problem = "machine id " + std::to_string(m.id) + " given twice";
      data.machines.push_back(m);
    } else {
      problem = "unknown line kind \"" + kind + "\" (cid or machine)";
    }
    if (!problem.empty()) {
      *error = sourceName + ":" + std::to_string(number) + ": " + problem;
      return false;
    }
  }
  if (data.machines.empty()) {
    *error = sourceName + ": no machine line";
    return false;
  }
  *out = std::move(data);
  return true;
}

bool loadSimData(const std::string& path, SimData* out, std::string* error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    *error = path + ": cannot open the file";
    return false;
  }
  // A data file is a few kilobytes; anything near this is not one.
  constexpr std::streamsize kLargestFile = 1 << 20;
  std::string text(static_cast<size_t>(kLargestFile) + 1, '\0');
  file.read(&text[0], kLargestFile + 1);
  if (file.bad()) {
    *error = path + ": cannot read the file";
    return false;
  }
  if (file.gcount() > kLargestFile) {
    *error = path + ": larger than 1 MiB, not a data file";
    return false;
  }
  text.resize(static_cast<size_t>(file.gcount()));
  return parseSimData(text, path, out, error);
}

}  // namespace sim
