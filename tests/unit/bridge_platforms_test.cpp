// The bridge's platforms as the settings give them: the platform key of
// old, [platform] sections, repeated --platform options, and where each
// one's topics go; and the settings that cannot be.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bridge_config.h"
#include "commands.h"

namespace {

using namespace bridge;

struct Loaded {
  bool ok = false;
  BridgeConfig config;
  std::string error;
};

// Loads the file text (when not empty) and the options.
Loaded load(const std::string& file, std::vector<std::string> args) {
  std::vector<std::string> argv = {"sdk4200-bridge"};
  // A name of this process's own: the tests of this file run as separate
  // processes at once (one per test), and would otherwise share one file.
  const std::string path =
      ::testing::TempDir() + "bridge_platforms_test." + std::to_string(getpid()) + ".conf";
  if (!file.empty()) {
    std::ofstream(path) << file;
    argv.push_back("--config");
    argv.push_back(path);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& a : argv) raw.push_back(&a[0]);
  Loaded l;
  l.ok = loadBridgeConfig(static_cast<int>(raw.size()), raw.data(), &l.config, &l.error);
  std::remove(path.c_str());
  return l;
}

// "name host:port root timeout reconnect form" per platform, ';' between.
std::string describe(const BridgeConfig& c) {
  std::string out;
  for (const PlatformConfig& p : c.platforms)
    out += (out.empty() ? "" : "; ") + p.name + " " + p.host + ":" + std::to_string(p.port) + " " + p.root +
           " " + std::to_string(p.timeoutS) + " " + (p.autoReconnect ? "yes" : "no") + " " +
           (p.form == 2 ? "xml" : "json");
  return out;
}

TEST(BridgePlatforms, WhereEachPlatformAndItsTopicsComeFrom) {
  const std::string sections =
      "prefix = site\nplatform_timeout = 7\nform = xml\n"
      "[platform]\nname = north\naddress = 10.0.0.1:4200\n"
      "[platform]\nname = south\naddress = 10.0.0.2:4201\ntimeout = 2\nauto_reconnect = no\nform = json\n"
      "prefix = other/south\n";
  struct Case {
    std::string file;
    std::vector<std::string> args;
    const char* platforms;
  };
  const Case cases[] = {
      // The platform key of old: one platform without a name, the topics of old.
      {"", {}, " 127.0.0.1:4200 sdk4200 3 yes json"},
      {"platform = 10.0.0.5:4300\nprefix = site1\n", {}, " 10.0.0.5:4300 site1 3 yes json"},
      {"", {"--platform", "10.0.0.5:4300", "--prefix", "s"}, " 10.0.0.5:4300 s 3 yes json"},
      // Sections: what one leaves out comes from the file's platform settings.
      {sections, {}, "north 10.0.0.1:4200 site/north 7 yes xml; south 10.0.0.2:4201 other/south 2 no json"},
      // The command line's platforms are all of them, with a level each.
      {sections,
       {"--platform", "a=127.0.0.1:1", "--platform", "b=127.0.0.1:2"},
       "a 127.0.0.1:1 site/a 7 yes xml; b 127.0.0.1:2 site/b 7 yes xml"},
      {"", {"--platform", "one=127.0.0.1:9"}, "one 127.0.0.1:9 sdk4200/one 3 yes json"},
  };
  for (const Case& c : cases) {
    Loaded l = load(c.file, c.args);
    ASSERT_TRUE(l.ok) << l.error;
    EXPECT_EQ(describe(l.config), c.platforms) << c.file;
    EXPECT_EQ(l.config.named(), !l.config.platforms.front().name.empty());
  }
}

TEST(BridgePlatforms, SettingsThatCannotBeAreRefusedWithTheReason) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
    const char* reason;
  };
  const Case cases[] = {
      {"platform = 127.0.0.1:1\n[platform]\nname = a\naddress = 127.0.0.1:2\n", {}, "do not go together"},
      {"[platform]\naddress = 127.0.0.1:2\n", {}, "needs a name and an address"},
      {"[platform]\nname = a\n", {}, "needs a name and an address"},
      {"[platform]\nname = a/b\naddress = 127.0.0.1:2\n", {}, "name must be a name of at most 64"},
      {"[platform]\nname = a\naddress = host:2\n", {}, "dotted IPv4"},
      {"[platform]\nname = a\naddress = 127.0.0.1:2\nbroker = 127.0.0.1:1\n",
       {},
       "unknown setting broker in a"},
      {"[broker]\n", {}, "unknown section [broker]"},
      {"[platform\n", {}, "expected [section]"},
      {"[platform]\nname = a\naddress = 127.0.0.1:1\n[platform]\nname = a\naddress = 127.0.0.1:2\n",
       {},
       "two platforms are named a"},
      // One platform's topics within another's, or above the bridge's own link.
      {"[platform]\nname = a\naddress = 127.0.0.1:1\nprefix = x\n"
       "[platform]\nname = b\naddress = 127.0.0.1:2\nprefix = x/y\n",
       {},
       "must not be one within the other"},
      {"prefix = x/y\n[platform]\nname = a\naddress = 127.0.0.1:1\nprefix = x\n", {}, "the bridge's prefix"},
      {"[platform]\nname = a\naddress = 127.0.0.1:1\nprefix = x//y\n", {}, "an empty level"},
      {"", {"--platform", "127.0.0.1:1", "--platform", "127.0.0.1:2"}, "each need a name"},
      {"", {"--platform", "a+=127.0.0.1:1"}, "NAME=HOST:PORT takes"},
  };
  for (const Case& c : cases) {
    Loaded l = load(c.file, c.args);
    EXPECT_FALSE(l.ok) << c.file;
    EXPECT_NE(l.error.find(c.reason), std::string::npos) << c.file << " -> " << l.error;
  }
}

TEST(BridgeCommands, RequestIdsTieRefusalsAndAnswersToTheirCommands) {
  int64_t next = 100;
  CommandExports x;
  x.operatePlace = x.operateRemove = x.operateBypass =
      x.operatePlaceGx204 = [&next](int, int, int) { return next++; };
  x.getMachinelist = [&next] { return next++; };
  CommandRunner runner(x);
  runner.run("place", R"({"id":"first","machine":1,"area":1,"user":1})", true, 0);
  runner.run("remove", R"({"id":"second","machine":1,"area":1,"user":1})", true, 0);
  runner.run("machinelist", R"({"id":"m1"})", true, 0);
  // The older of two in flight: a guess by the latest would name the other.
  EXPECT_NE(runner.refusedRequest(100).find(R"("id":"first","command":"place","result":"refused")"),
            std::string::npos);
  EXPECT_NE(runner.refusedRequest(100).find(R"("id":null)"), std::string::npos) << "answered once";
  EXPECT_NE(runner.refusedRequest(0).find(R"("id":null)"), std::string::npos) << "the library could not tell";
  EXPECT_NE(runner.refusedRequest(101).find(R"("id":"second","command":"remove")"), std::string::npos);
  EXPECT_EQ(runner.refusedRequest(102).find(R"("id":"m1")"), std::string::npos) << "not an operate";
  EXPECT_EQ(runner.answered(102), R"("m1")");
  EXPECT_EQ(runner.answered(102), "") << "an answer goes to its command once";
}

TEST(BridgeCommands, TheLibrarysOwnLinkDownResultIsToldAsLinkDown) {
  int64_t result = 0;
  CommandExports x;
  x.operatePlace = [&result](int, int, int) { return result; };
  x.getMachinelist = [&result] { return result; };
  x.linkDownCode = -3;
  CommandRunner runner(x);
  for (const char* name : {"place", "machinelist"}) {
    const std::string body = std::string(name) == "place" ? R"({"machine":1,"area":1,"user":1})" : "{}";
    result = -3;
    EXPECT_NE(runner.run(name, body, true, 0).find(R"("result":"link down")"), std::string::npos) << name;
    result = -11;
    EXPECT_NE(runner.run(name, body, true, 0)
                  .find(R"("result":"failed","reason":"the library refused the request","code":-11)"),
              std::string::npos)
        << name;
  }
}

}  // namespace
