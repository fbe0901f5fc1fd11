// What a command must show before the bridge carries it out: a time
// within the bound, and its user's code where the settings hold codes.
#include <gtest/gtest.h>

#include <string>

#include "command_safety.h"

namespace {

using namespace bridge;

TEST(BridgeCommandSafety, StaleCommandsAndUserCodes) {
  FeatureConfig f;
  f.commandMaxAgeS = 30;
  f.userCodes = {{7, "1234"}, {8, "99"}};
  const int64_t now = 1800000000000;
  struct Case {
    const char* name;
    std::string body;
    const char* result;  // nullptr: passes
  };
  const std::string recent = std::to_string(now - 29000), old = std::to_string(now - 31000),
                    ahead = std::to_string(now + 31000);
  const Case cases[] = {
      {"place", "{\"id\":1,\"machine\":1,\"area\":2,\"user\":7,\"code\":\"1234\",\"time_ms\":" + recent + "}",
       nullptr},
      {"place", "{\"id\":1,\"machine\":1,\"area\":2,\"user\":7,\"code\":\"1234\",\"time_ms\":" + old + "}",
       "stale"},
      {"place", "{\"id\":1,\"machine\":1,\"area\":2,\"user\":7,\"code\":\"1234\",\"time_ms\":" + ahead + "}",
       "stale"},
      {"place", "{\"machine\":1,\"area\":2,\"user\":7,\"code\":\"1234\",\"time_ms\":\"now\"}",
       "bad arguments"},
      {"place", "{\"machine\":1,\"area\":2,\"user\":7,\"code\":\"1234\",\"time_ms\":1.5e12}",
       "bad arguments"},
      {"machinelist", "{\"time_ms\":" + old + "}", "stale"},
      {"place", "{\"machine\":1,\"area\":2,\"user\":7}", "bad code"},
      {"place", "{\"machine\":1,\"area\":2,\"user\":7,\"code\":\"99\"}", "bad code"},  // user 8's code
      {"place", "{\"machine\":1,\"area\":2,\"user\":7,\"code\":\"12345\"}", "bad code"},
      {"remove", "{\"args\":[1,2,8],\"code\":99}", nullptr},
      {"place", "{\"machine\":1,\"area\":2,\"user\":9,\"code\":\"1234\"}",
       "bad code"},                                                                // a user without a code
      {"bypass", "{\"machine\":1,\"zone\":3,\"on\":1,\"code\":\"99\"}", nullptr},  // any user's code
      {"bypass", "{\"machine\":1,\"zone\":3,\"on\":1,\"code\":\"98\"}", "bad code"},
      {"areainfo", "{\"machine\":1}", nullptr},  // not an operate command: no code
      {"place", "{not json", nullptr},           // the runner's to answer
      // A second time or code would be checked or passed on unseen.
      {"place",
       "{\"machine\":1,\"area\":2,\"user\":7,\"code\":\"1234\",\"time_ms\":" + recent +
           ",\"time_ms\":" + old + "}",
       "bad arguments"},
      {"place", "{\"machine\":1,\"area\":2,\"user\":7,\"code\":\"1234\",\"code\":\"1\"}", "bad arguments"},
      {"place", "{\"user\":7,\"code\":\"1234\",\"pad\":\"" + std::string(70000, 'x') + "\"}", "bad json"},
  };
  for (const Case& c : cases) {
    SafetyCheck s = checkCommandSafety(c.name, c.body, f, now);
    EXPECT_EQ(s.pass, c.result == nullptr) << c.name << " " << c.body << ": " << s.refusal;
    if (c.result) {
      EXPECT_NE(s.refusal.find(std::string("\"result\":\"") + c.result + "\""), std::string::npos)
          << c.body << ": " << s.refusal;
      EXPECT_EQ(s.refusal.find("1234"), std::string::npos) << "a code never comes back";
    }
    EXPECT_EQ(s.body.find("\"code\""), std::string::npos) << "the code goes no further: " << s.body;
  }
  EXPECT_NE(checkCommandSafety("place", "{\"id\":\"x\",\"time_ms\":" + old + "}", f, now)
                .refusal.find("\"id\":\"x\""),
            std::string::npos)
      << "a refusal echoes the id";
  // An id the runner would not echo (too long, or given twice) is null in a refusal too.
  for (const std::string& body : {"{\"id\":\"" + std::string(129, 'i') + "\",\"time_ms\":" + old + "}",
                                  "{\"id\":\"x\",\"id\":\"y\",\"time_ms\":" + old + "}"})
    EXPECT_NE(checkCommandSafety("place", body, f, now).refusal.find("\"id\":null"), std::string::npos)
        << body;
  f.commandMaxAgeS = 0;
  f.userCodes.clear();
  EXPECT_TRUE(checkCommandSafety("place", "{\"time_ms\":" + old + ",\"code\":\"1\"}", f, now).pass)
      << "no bound and no codes: taken";
}

TEST(BridgeCommandSafety, CorrelationDataGoesThroughThePayloadUnchanged) {
  for (const std::string& bytes :
       {std::string("a"), std::string("ab"), std::string("abc"), std::string("\0\xff\x10z", 4)}) {
    std::string payload = "{\"seq\":1,\"id\":null" + correlationMember(bytes) + "}";
    std::string back;
    ASSERT_TRUE(correlationFromPayload(payload, &back)) << payload;
    EXPECT_EQ(back, bytes) << payload;
  }
  std::string none;
  EXPECT_EQ(correlationMember(""), "");
  EXPECT_FALSE(correlationFromPayload("{\"seq\":1}", &none));
}

}  // namespace
