// The commands taken from the broker: PREFIX/cmd/<name> with a JSON object
// naming the arguments, and an optional id that comes back with the result
// on PREFIX/cmd/result. Nothing a sender writes can do more than produce a
// result with a reason.
#ifndef SDK4200_BRIDGE_COMMANDS_H
#define SDK4200_BRIDGE_COMMANDS_H

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

#include "bridge_config.h"
#include "json.h"

namespace bridge {

// The library's calls the commands make, for one platform (a table, so
// that a test can stand in for the library). Each returns what the
// library returned: a code or a request's id when positive.
struct CommandExports {
  std::function<int64_t(int, int, int)> operatePlace;
  std::function<int64_t(int, int, int)> operateRemove;
  std::function<int64_t(int, int, int)> operateBypass;
  std::function<int64_t(int, int, int)> operatePlaceGx204;
  std::function<int64_t(int, int, int, int)> operateBypassGx204;
  std::function<int64_t()> getMachinelist;
  std::function<int64_t(int)> getMachineAreainfo;
  int64_t linkDownCode = -1;  // what a call returns when the link is down
};

// A result's members: the command's id (its JSON text), its name, the
// result, and the reason and the library's code when not empty.
std::string commandResult(const std::string& idJson, const std::string& name, const std::string& result,
                          const std::string& reason, const std::string& code);

// A command's body is a few dozen bytes; nothing near this is one.
constexpr size_t kMaxCommandBodyBytes = 65536;

// The first key of a command's body that comes twice, or empty.
std::string commandDuplicateKey(const tools::JsonValue& body);
// The id of a command for its result: its JSON text when it is one the
// runner would echo, else null.
std::string commandIdJson(const std::string& body);

class CommandRunner {
 public:
  explicit CommandRunner(CommandExports exports) : exports_(exports) {}

  // Runs the command and returns the result's members (a JSON object's
  // text without braces). platformUp: the answers' requests report no
  // failure of their own, so a down link is told from the bridge's view.
  std::string run(const std::string& name, const std::string& body, bool platformUp, int64_t nowMs);
  // The result for a retained command, which is never carried out: the
  // broker would hand it over again at every connect.
  std::string retained(const std::string& name, const std::string& body);
  // The result for a command that the settings switch off.
  std::string switchedOff(const std::string& name, const std::string& body);

  // The platform refused the request with this id (what the library
  // returned when it was sent; 0: the library could not tell which): the
  // result for its command, or one with a null id.
  std::string refusedRequest(int64_t requestId);
  // The id (its JSON text) of the command whose request this answers, or
  // empty when it is not one of the latest machinelist or areainfo.
  std::string answered(int64_t requestId);

 private:
  struct Sent {
    std::string idJson;
    std::string name;
    int64_t atMs;
    int64_t request;
  };
  CommandExports exports_;
  std::mutex mutex_;        // sent_, asked_: run on the broker's thread, refused on the library's
  std::deque<Sent> sent_;   // operates
  std::deque<Sent> asked_;  // machinelist and areainfo
};

}  // namespace bridge

#endif  // SDK4200_BRIDGE_COMMANDS_H
