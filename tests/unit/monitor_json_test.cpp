// The monitor's reading of messages into one JSON line: library messages in
// both forms give the same object; escapes, entities and odd bytes survive
// as values; anything that is not one well-formed document is carried whole.
#include <gtest/gtest.h>

#include <string>

#include "message_json.h"

namespace {

using monitor::toJsonLine;

TEST(MonitorJson, XmlMessagesTakeTheShapeOfTheirJsonForm) {
  const std::string prolog = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
  struct Case {
    const char* json;
    std::string xml;
  } cases[] = {
      {R"({"message":"system","status":-1,"info":"未知错误消息"})",
       prolog + "<Response><message>system</message><status>-1</status><info>未知错误消息</info></Response>"},
      {R"({"message":"cidinfo","cidcode":"130","cidlevel":2,"cidtype":"盗警","cidmemo":"盗窃报警"})",
       prolog + "<Response><message>cidinfo</message><cidcode>130</cidcode><cidlevel>2</cidlevel>"
                "<cidtype>盗警</cidtype><cidmemo>盗窃报警</cidmemo></Response>"},
      // Repeated records become one array named after them; a nested
      // element of the record's own name stays a value.
      {R"({"message":"areainfo","id":3,"result":1,"areas":[{"area":1,"armed":0,"state":"撤防","bypassed":"3"},)"
       R"({"area":2,"armed":1,"state":"布防","bypassed":""}]})",
       prolog +
           "<Response><message>areainfo</message><id>3</id><result>1</result>"
           "<area><area>1</area><armed>0</armed><state>撤防</state><bypassed>3</bypassed></area>"
           "<area><area>2</area><armed>1</armed><state>布防</state><bypassed></bypassed></area></Response>"},
  };
  for (const Case& c : cases) {
    monitor::JsonLine fromJson = toJsonLine(c.json);
    monitor::JsonLine fromXml = toJsonLine(c.xml);
    EXPECT_TRUE(fromJson.parsed && fromXml.parsed) << c.json;
    EXPECT_EQ(fromJson.json, c.json);
    EXPECT_EQ(fromXml.json, c.json);
    EXPECT_EQ(fromXml.kind, fromJson.kind);
  }
  EXPECT_EQ(toJsonLine(cases[0].xml).status, "-1");
}

TEST(MonitorJson, EscapedCharactersAreDecodedAndWrittenAgainAsJson) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {R"({"message":"alarm","cidmemo":"a\"b\\c\/d\u0041\u00e9\ud83d\ude00"})",
       R"({"message":"alarm","cidmemo":"a\"b\\c/dAé😀"})"},
      // A lone surrogate cannot be UTF-8: it becomes the replacement character.
      {R"({"message":"alarm","cidmemo":"\ud800x"})", "{\"message\":\"alarm\",\"cidmemo\":\"\xEF\xBF\xBDx\"}"},
      // A control byte that arrived unescaped goes out escaped.
      {std::string("{\"message\":\"alarm\",\"ip\":\"a\tb\x01\x1f\x7f\"}"),
       R"({"message":"alarm","ip":"a\tb\u0001\u001F\u007F"})"},
      {"<Response><message>alarm</message><cidmemo>&lt;a&amp;b&gt; "
       "&quot;&apos;&#65;&#x4E00;</cidmemo></Response>",
       R"({"message":"alarm","cidmemo":"<a&b> \"'A一"})"},
      {"<Response><message>alarm</message><cidmemo><![CDATA[<x>&]]></cidmemo></Response>",
       R"({"message":"alarm","cidmemo":"<x>&"})"},
      // Numbers stay as written; a value with a leading zero is no JSON number.
      {R"( {"n":-0.5e+3, "t":true, "z":null, "a":[1,[2,{}]]} )",
       R"({"n":-0.5e+3,"t":true,"z":null,"a":[1,[2,{}]]})"},
      {"<Response><n>007</n><m>-12</m></Response>", R"({"n":"007","m":-12})"},
  };
  for (const Case& c : cases) {
    monitor::JsonLine line = toJsonLine(c.in);
    EXPECT_TRUE(line.parsed) << c.in;
    EXPECT_EQ(line.json, c.out) << c.in;
  }
}

TEST(MonitorJson, TextsThatAreNoWellFormedDocumentAreCarriedWhole) {
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string cases[] = {
      R"({"message":"alarm","cidmemo":"a"b"})",  // a quote nobody escaped
      R"({"message":"alarm"} trailing)",
      R"(["not", "an object"])",
      "{\"a\":" + deep + "}",
      "<Response><message>alarm</message><cidmemo>a<b</cidmemo></Response>",
      "<Response><message>x</message></Other>",
      "<Response>text<a>1</a></Response>",
      "<Response><a>&bogus;</a></Response>",
      std::string("{\"message\":\"machinelist\"}\0", 23),
      "",
  };
  for (const std::string& text : cases) {
    monitor::JsonLine line = toJsonLine(text);
    EXPECT_FALSE(line.parsed) << text;
    // The whole text is still there, as one JSON string value.
    std::string expected = "{\"message\":\"unparsed\",\"text\":\"";
    for (char ch : text) {
      if (ch == '"' || ch == '\\') expected += '\\';
      if (ch == '\0') {
        expected += "\\u0000";
        continue;
      }
      expected += ch;
    }
    EXPECT_EQ(line.json, expected + "\"}");
    EXPECT_EQ(monitor::filterKind(line), "answer");
  }
}

TEST(MonitorJson, FilterKindsNameTheLibraryMessagesAndCallTheRestAnswers) {
  EXPECT_EQ(monitor::filterKind(toJsonLine(R"({"message":"machine","status":1})")), "machine");
  EXPECT_EQ(monitor::filterKind(toJsonLine("<Response><message>alarm</message></Response>")), "alarm");
  EXPECT_EQ(monitor::filterKind(toJsonLine(R"({"message":"machinelist","count":0,"machines":[]})")),
            "answer");
  EXPECT_EQ(monitor::filterKind(toJsonLine(R"({"message":1})")), "answer");
}

}  // namespace
