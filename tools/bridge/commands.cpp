/*
 * Turns a command name and its JSON body into one call on the table of library functions, and
 * words the outcome as result members. A run finds the command's shape, parses the body, settles
 * the id, reads the arguments and makes the call; each stage can end it with a result that gives
 * the reason. A positive return is a request number, remembered with the command's id under the
 * mutex. When the platform later refuses or answers that number, refusedRequest or answered looks
 * it up to tie the reply to its command.
 */
#include "commands.h"

#include <set>
#include <vector>

#include "json.h"

namespace bridge {

namespace {

// The bound holds for each of the two queues separately, so a burst of queries does not push out
// operates that may still be refused.
constexpr size_t kMaxWaiting = 256;

struct CommandShape {
  const char* name;
  // call() picks arguments by position, so this order must match its indexes. The names double as
  // the JSON keys that are accepted.
  std::vector<const char*> args;  // in the order of the export's arguments
  // Chooses the queue that remembers the request, and whether run() tests the platform link before
  // calling.
  bool operate;
};

const CommandShape kCommands[] = {
    {"place", {"machine", "area", "user"}, true},
    {"remove", {"machine", "area", "user"}, true},
    {"bypass", {"machine", "zone", "on"}, true},
    {"place_gx204", {"machine", "area", "user"}, true},
    {"bypass_gx204", {"machine", "area", "zone", "on"}, true},
    {"machinelist", {}, false},
    {"areainfo", {"machine"}, false},
};

std::string quoted(const std::string& s) {
  std::string out;
  tools::appendJsonString(s, &out);
  return out;
}

// The id and the code go in unquoted and must already be JSON text; the other values are quoted
// here. A sent command reads "id":7,"command":"place","result":"sent","code":42.
std::string resultMembers(const std::string& idJson, const std::string& name, const std::string& result,
                          const std::string& reason, const std::string& code) {
  std::string m = "\"id\":" + idJson + ",\"command\":" + quoted(name) + ",\"result\":" + quoted(result);
  if (!reason.empty()) m += ",\"reason\":" + quoted(reason);
  if (!code.empty()) m += ",\"code\":" + code;
  return m;
}

// A whole number; true and false only where the argument is a switch.
bool intArg(const tools::JsonValue& v, bool isSwitch, int* out) {
  if (v.type == tools::JsonValue::Type::Bool) {
    *out = v.text == "true" ? 1 : 0;
    // The output is written even when this returns false, so it means something only on success.
    return isSwitch;
  }
  return tools::jsonInt32(v, out);
}

bool isSwitch(const char* arg) { return std::string(arg) == "on"; }

// The id comes back with the result: a bounded one, so that a sender
// cannot make the bridge store and send back whatever it likes.
constexpr size_t kMaxIdBytes = 128;
constexpr size_t kMaxBodyBytes = kMaxCommandBodyBytes;

// The id's JSON text for the result, or false with the reason.
bool readId(const tools::JsonValue& body, std::string* idJson, std::string* why) {
  *idJson = "null";
  // A missing id is no error: the result then carries null, just as for an explicit null.
  const tools::JsonValue* id = body.find("id");
  if (!id) return true;
  if (id->type != tools::JsonValue::Type::String && id->type != tools::JsonValue::Type::Number &&
      id->type != tools::JsonValue::Type::Null) {
    *why = "\"id\" must be a string or a number";
    return false;
  }
  if (id->text.size() > kMaxIdBytes) {
    *why = "\"id\" is longer than " + std::to_string(kMaxIdBytes) + " bytes";
    return false;
  }
  *idJson = tools::writeJson(*id);
  return true;
}

// The first key that comes twice, or empty.
std::string duplicateKey(const tools::JsonValue& body) {
  // The key reported is the one whose repeat comes first: for the keys a, b, b, a it is b.
  std::set<std::string> seen;
  for (const auto& member : body.members)
    if (!seen.insert(member.first).second) return member.first;
  return "";
}

// The arguments by name, or as "args": [..] in the export's order.
bool readArgs(const CommandShape& shape, const tools::JsonValue& body, std::vector<int>* args,
              std::string* why) {
  const tools::JsonValue* list = body.find("args");
  // Every key is checked before any value is read, so a misspelt name is reported as unknown and
  // not as a missing argument. time_ms and code fit no shape either, which is why the safety check
  // has to take them out first.
  for (const auto& member : body.members) {
    if (member.first == "id" || member.first == "args") continue;
    bool known = false;
    for (const char* a : shape.args) known = known || member.first == a;
    if (!known) {
      *why = "unknown key \"" + member.first + "\"";
      return false;
    }
    if (list) {
      *why = "\"args\" and named arguments together";
      return false;
    }
  }
  args->assign(shape.args.size(), 0);
  if (list) {
    // The count must match exactly, so a command without arguments accepts "args" only as an empty
    // list.
    if (list->type != tools::JsonValue::Type::Array || list->items.size() != shape.args.size()) {
      *why = "\"args\" must be a list of " + std::to_string(shape.args.size()) + " whole numbers";
      return false;
    }
    for (size_t i = 0; i < shape.args.size(); ++i) {
      if (!intArg(list->items[i], isSwitch(shape.args[i]), &(*args)[i])) {
        *why = "\"args\" must be a list of " + std::to_string(shape.args.size()) + " whole numbers";
        return false;
      }
    }
    return true;
  }
  for (size_t i = 0; i < shape.args.size(); ++i) {
    const tools::JsonValue* v = body.find(shape.args[i]);
    if (!v) {
      *why = std::string("missing \"") + shape.args[i] + "\"";
      return false;
    }
    if (!intArg(*v, isSwitch(shape.args[i]), &(*args)[i])) {
      *why = std::string("\"") + shape.args[i] + "\" must be a 32-bit whole number" +
             (isSwitch(shape.args[i]) ? ", true or false" : "");
      return false;
    }
  }
  return true;
}

int64_t call(const CommandExports& x, const std::string& name, const std::vector<int>& a) {
  // The indexes rely on readArgs having sized the list to the command's shape. A name without a
  // branch falls through to the area query at the end, so each new table row needs its own branch
  // here.
  if (name == "place") return x.operatePlace(a[0], a[1], a[2]);
  if (name == "remove") return x.operateRemove(a[0], a[1], a[2]);
  if (name == "bypass") return x.operateBypass(a[0], a[1], a[2]);
  if (name == "place_gx204") return x.operatePlaceGx204(a[0], a[1], a[2]);
  if (name == "bypass_gx204") return x.operateBypassGx204(a[0], a[1], a[2], a[3]);
  if (name == "machinelist") return x.getMachinelist();
  return x.getMachineAreainfo(a[0]);
}

// The id of a command that is not carried out, when it can be read.
std::string idOf(const std::string& body) {
  tools::JsonValue parsed;
  std::string why, idJson = "null";
  // The size is tested first, so an oversized body is never parsed. An id that comes twice counts
  // as unreadable, because it is unclear which one the sender meant.
  if (body.size() <= kMaxBodyBytes && tools::parseJson(body, &parsed, &why) &&
      parsed.type == tools::JsonValue::Type::Object && duplicateKey(parsed) != "id" &&
      !readId(parsed, &idJson, &why))
    idJson = "null";
  return idJson;
}

}  // namespace

std::string commandDuplicateKey(const tools::JsonValue& body) { return duplicateKey(body); }

std::string commandIdJson(const std::string& body) { return idOf(body); }

std::string CommandRunner::run(const std::string& name, const std::string& body, bool platformUp,
                               int64_t nowMs) {
  const CommandShape* shape = nullptr;
  for (const CommandShape& s : kCommands)
    if (name == s.name) shape = &s;
  // This comes before the size and JSON tests, so an unknown name is reported as such whatever its
  // body holds.
  if (!shape) return resultMembers(idOf(body), name, "bad command", "unknown command", "");
  if (body.size() > kMaxBodyBytes)
    return resultMembers("null", name, "bad json", "larger than " + std::to_string(kMaxBodyBytes) + " bytes",
                         "");
  tools::JsonValue parsed = tools::JsonValue::object();
  std::string why;
  // An empty or blank body stands for an empty object. That is enough for machinelist, while place
  // goes on to fail with a missing "machine".
  if (body.find_first_not_of(" \t\r\n") != std::string::npos && !tools::parseJson(body, &parsed, &why))
    return resultMembers("null", name, "bad json", why, "");
  if (parsed.type != tools::JsonValue::Type::Object)
    return resultMembers("null", name, "bad json", "the body must be a JSON object", "");
  const std::string twice = duplicateKey(parsed);
  std::string idJson;
  // Without a usable id the result carries null; from the next test on, failures can echo the
  // sender's id.
  if (twice == "id" || !readId(parsed, &idJson, &why))
    return resultMembers("null", name, "bad arguments", twice == "id" ? "duplicate key \"id\"" : why, "");
  if (!twice.empty())
    return resultMembers(idJson, name, "bad arguments", "duplicate key \"" + twice + "\"", "");
  std::vector<int> args;
  if (!readArgs(*shape, parsed, &args, &why)) return resultMembers(idJson, name, "bad arguments", why, "");
  // Only queries are stopped here. An operate goes to the library even when the platform is
  // thought to be down, and its return code decides.
  if (!shape->operate && !platformUp)
    return resultMembers(idJson, name, "link down", "the platform link is down", "");
  const int64_t rc = call(exports_, name, args);
  // Must come before the test for rc <= 0: the link-down code is -1 by default and would otherwise
  // be reported as a failure of the request.
  if (rc == exports_.linkDownCode)
    return resultMembers(idJson, name, "link down", "the platform link is down", std::to_string(rc));
  if (rc <= 0)
    return resultMembers(idJson, name, "failed", "the library refused the request", std::to_string(rc));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<Sent>& waiting = shape->operate ? sent_ : asked_;
    waiting.push_back({idJson, name, nowMs, rc});
    // The 257th entry pushes out the oldest. A refusal that arrives for it later gets a null id
    // and the "not one of the bridge's latest" reason.
    if (waiting.size() > kMaxWaiting) waiting.pop_front();
  }
  return resultMembers(idJson, name, "sent", "", std::to_string(rc));
}

std::string CommandRunner::refusedRequest(int64_t requestId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = sent_.begin(); it != sent_.end(); ++it) {
    if (it->request != requestId) continue;
    // Copied before the erase, which destroys the element. Since the entry is gone afterwards, a
    // second refusal with the same number no longer finds its command.
    Sent s = *it;
    sent_.erase(it);
    return resultMembers(s.idJson, s.name, "refused", "the platform could not carry it out", "");
  }
  // Only positive numbers are ever stored, so such a request cannot have matched in the loop
  // above.
  if (requestId <= 0)
    return resultMembers(
        "null", "", "refused",
        "the platform refused an operate request that the library could not match to one sent "
        "in the 2 s before",
        "");
  return resultMembers(
      "null", "", "refused",
      "the platform refused request " + std::to_string(requestId) + ", not one of the bridge's latest", "");
}

// Each request is answered once, as its entry is removed on the match. A command sent without an
// id yields the text null, which differs from the empty string for a request that is not found.
std::string CommandRunner::answered(int64_t requestId) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = asked_.begin(); it != asked_.end(); ++it) {
    if (it->request != requestId) continue;
    std::string idJson = it->idJson;
    asked_.erase(it);
    return idJson;
  }
  return "";
}

std::string CommandRunner::retained(const std::string& name, const std::string& body) {
  return resultMembers(idOf(body), name, "bad command", "a retained command is not carried out", "");
}

std::string CommandRunner::switchedOff(const std::string& name, const std::string& body) {
  return resultMembers(idOf(body), name, "bad command", "switched off by the commands setting", "");
}

}  // namespace bridge

namespace bridge {

// Lets the safety check word its refusals in the same form as the runner's own results.
std::string commandResult(const std::string& idJson, const std::string& name, const std::string& result,
                          const std::string& reason, const std::string& code) {
  return resultMembers(idJson, name, result, reason, code);
}

}  // namespace bridge
