#include "monitor_commands.h"

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "SDK4200Client.h"
#include "monitor_output.h"
#include "text_parse.h"

namespace monitor {

namespace {

const char kHelp[] =
    "commands: place A B C | remove A B C | bypass A B C | place_gx204 A B C | bypass_gx204 A B C D | "
    "list | area N | form json|xml | cid | wait MS | help | quit";

using Args = std::vector<int32_t>;

struct Command {
  const char* name;
  size_t argCount;
  const char* usage;
  const char* exportName;
  int (*run)(const Args& a);
};

const Command kCommands[] = {
    {"place", 3, "place A B C", "operate_place",
     [](const Args& a) { return vexa_pax4200_client_operate_place(a[0], a[1], a[2]); }},
    {"remove", 3, "remove A B C", "operate_remove",
     [](const Args& a) { return vexa_pax4200_client_operate_remove(a[0], a[1], a[2]); }},
    {"bypass", 3, "bypass A B C", "operate_bypass",
     [](const Args& a) { return vexa_pax4200_client_operate_bypass(a[0], a[1], a[2]); }},
    {"place_gx204", 3, "place_gx204 A B C", "operate_place_gx204",
     [](const Args& a) { return vexa_pax4200_client_operate_place_gx204(a[0], a[1], a[2]); }},
    {"bypass_gx204", 4, "bypass_gx204 A B C D", "operate_bypass_gx204",
     [](const Args& a) { return vexa_pax4200_client_operate_bypass_gx204(a[0], a[1], a[2], a[3]); }},
    {"list", 0, "list", "get_machinelist", [](const Args&) { return vexa_pax4200_client_get_machinelist(); }},
    {"area", 1, "area N", "get_machine_areainfo",
     [](const Args& a) { return vexa_pax4200_client_get_machine_areainfo(a[0]); }},
    {"cid", 0, "cid", "query_cidinfo", [](const Args&) { return vexa_pax4200_client_query_cidinfo(); }},
};

CommandOutcome bad(const std::string& why) {
  printLine("error: " + why);
  return CommandOutcome::Bad;
}

std::string callText(const char* exportName, const Args& args) {
  std::string call = std::string("vexa_pax4200_client_") + exportName + "(";
  for (size_t i = 0; i < args.size(); ++i) call += (i ? ", " : "") + std::to_string(args[i]);
  return call + ")";
}

CommandOutcome waitFor(const std::vector<std::string>& words, const std::atomic<bool>& stop) {
  int32_t ms = 0;
  if (words.size() != 2 || !tools::parseInt32(words[1], 0, 3600000, &ms))
    return bad("usage: wait MS (0 to 3600000)");
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop.load() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return CommandOutcome::Done;
}

CommandOutcome setForm(const std::vector<std::string>& words) {
  if (words.size() != 2 || (words[1] != "json" && words[1] != "xml")) return bad("usage: form json|xml");
  int32_t form = words[1] == "json" ? 1 : 2;
  int r = vexa_pax4200_client_set_export_type(form);
  printLine("result " + callText("set_export_type", {form}) + " = " + std::to_string(r));
  return CommandOutcome::Done;
}

}  // namespace

CommandOutcome runCommand(const std::string& line, const std::atomic<bool>& stop) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty() || words[0][0] == '#') return CommandOutcome::Done;
  std::string name = words[0];
  for (char& c : name)
    if (c == '-') c = '_';
  if (name == "quit" || name == "exit") return CommandOutcome::Quit;
  if (name == "help") {
    printLine(kHelp);
    return CommandOutcome::Done;
  }
  if (name == "wait") return waitFor(words, stop);
  if (name == "form") return setForm(words);
  for (const Command& c : kCommands) {
    if (name != c.name) continue;
    if (words.size() != c.argCount + 1) return bad(std::string("usage: ") + c.usage);
    Args args;
    for (size_t i = 1; i < words.size(); ++i) {
      int32_t v = 0;
      if (!tools::parseInt32(words[i], INT32_MIN, INT32_MAX, &v))
        return bad("\"" + words[i] + "\" is not a 32-bit whole number; usage: " + c.usage);
      args.push_back(v);
    }
    int r = c.run(args);
    printLine("result " + callText(c.exportName, args) + " = " + std::to_string(r));
    return CommandOutcome::Done;
  }
  return bad("unknown command \"" + words[0] + "\"; " + kHelp);
}

}  // namespace monitor
