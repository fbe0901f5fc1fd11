// A Home Assistant panel's command as the bridge command it stands for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ha_discovery.h"
#include "json.h"
#include "site_state.h"

namespace {

using namespace bridge;

LibraryMessage text(const std::string& t) { return readLibraryMessage(t.data(), static_cast<int>(t.size())); }

TEST(BridgeHaDiscovery, PanelCommandsBecomePlaceOrRemoveForTheUserOfTheCode) {
  SiteState site;  // in memory only: never opened
  site.apply(text("{\"message\":\"alarm\",\"commtype\":1,\"connect\":1,\"ip\":\"10.0.0.1\",\"port\":7000,"
                  "\"eventflag\":0,\"eventtriger\":1,\"cidcode\":\"130\",\"cidlevel\":2,\"cidtype\":\"t\","
                  "\"cidmemo\":\"m\",\"partcode\":2,\"guardcode\":3}"),
             1000);
  site.apply(text("{\"message\":\"alarm\",\"commtype\":1,\"connect\":1,\"ip\":\"10.0.0.2\",\"port\":7000,"
                  "\"eventflag\":0,\"eventtriger\":1,\"cidcode\":\"130\",\"cidlevel\":2,\"cidtype\":\"t\","
                  "\"cidmemo\":\"m\",\"partcode\":1,\"guardcode\":3}"),
             1000);
  site.apply(text("{\"message\":\"machinelist\",\"count\":1,\"machines\":[{\"id\":4,\"ip\":\"10.0.0.1\","
                  "\"port\":7000,"
                  "\"name\":\"n\"}]}"),
             1100);
  FeatureConfig f;
  f.userCodes = {{7, "4711"}, {9, "1"}};
  HaDiscovery ha("s", "homeassistant", "1", true);
  struct Case {
    const char* topic;
    const char* body;
    const char* name;  // nullptr: refused with this reason
    const char* wanted;
  };
  const Case cases[] = {
      {"s/ha/area/10.0.0.1/7000/2/set", "{\"action\":\"ARM_AWAY\",\"code\":\"4711\"}", "place",
       "\"machine\":4,\"area\":2,\"user\":7,\"code\":\"4711\""},
      {"s/ha/area/10.0.0.1/7000/2/set", "{\"action\":\"DISARM\",\"code\":\"1\"}", "remove", "\"user\":9,"},
      {"s/ha/area/10.0.0.1/7000/2/set", "{\"action\":\"DISARM\",\"code\":\"47\"}", "remove", "\"user\":0,"},
      {"s/ha/area/10.0.0.1/7000/2/set", "{\"action\":\"ARM_NIGHT\",\"code\":\"4711\"}", nullptr,
       "ARM_AWAY or DISARM"},
      {"s/ha/area/10.0.0.1/7000/5/set", "{\"action\":\"DISARM\"}", nullptr, "no such machine and area"},
      {"s/ha/area/10.0.0.1/7000/x/set", "{\"action\":\"DISARM\"}", nullptr, "no such machine and area"},
      {"s/ha/area/10.0.0.9/7000/2/set", "{\"action\":\"DISARM\"}", nullptr, "no such machine and area"},
      {"s/ha/area/10.0.0.2/7000/1/set", "{\"action\":\"DISARM\"}", nullptr, "not known yet"},
      {"s/ha/area/10.0.0.1/7000/2/set", "DISARM", nullptr, "the body must be"},
  };
  for (const Case& c : cases) {
    std::string name, body, refusal;
    const bool ok = ha.panelCommand(c.topic, c.body, site, f, &name, &body, &refusal);
    EXPECT_EQ(ok, c.name != nullptr) << c.topic << " " << c.body << ": " << refusal;
    if (ok) {
      EXPECT_EQ(name, c.name);
      EXPECT_NE(body.find(c.wanted), std::string::npos) << body;
    } else {
      EXPECT_NE(refusal.find(c.wanted), std::string::npos) << refusal;
    }
  }
}

TEST(BridgeHaDiscovery, OneOfSeveralPlatformsIsAvailableOnlyWhileTheBridgeIsThere) {
  SiteState site;  // in memory only: never opened
  site.apply(text("{\"message\":\"alarm\",\"commtype\":1,\"connect\":1,\"ip\":\"10.0.0.1\",\"port\":7000,"
                  "\"eventflag\":0,\"eventtriger\":1,\"cidcode\":\"130\",\"cidlevel\":2,\"cidtype\":\"t\","
                  "\"cidmemo\":\"m\",\"partcode\":2,\"guardcode\":3}"),
             1000);
  HaDiscovery ha("site1/north", "homeassistant", "1", false);
  ha.setBridgeLinkTopic("site1/link");
  const std::vector<Publication> docs = ha.announce(site, {"130"}, true);
  ASSERT_GT(docs.size(), 3u);
  for (const Publication& p : docs) {
    tools::JsonValue doc;
    std::string why;
    ASSERT_TRUE(tools::parseJson(p.members, &doc, &why)) << why;
    const tools::JsonValue* a = doc.find("availability");
    ASSERT_TRUE(a && a->items.size() == 2) << p.members;
    // The platform's own link keeps "up" after a kill; the bridge's link has the last will.
    EXPECT_EQ(a->items[0].find("topic")->text, "site1/north/link");
    EXPECT_EQ(a->items[1].find("topic")->text, "site1/link");
    ASSERT_TRUE(doc.find("availability_mode")) << p.topic;
    EXPECT_EQ(doc.find("availability_mode")->text, "all");
  }
}

}  // namespace
