// The dispatcher driven with records alone: no socket, no thread, a sink
// that keeps what it is handed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "events/dispatcher.h"
#include "protocol/payloads.h"

namespace {

// Turns each message into one line of text, so a test can compare content and order in a single
// step.
struct RecordingSink : MessageSink {
  // Set to false, it plays a host that takes no messages.
  bool open = true;
  std::vector<std::string> seen;  // one line per message

  bool accepting() override { return open; }
  void alarm(const AlarmFields& f) override {
    // The line holds code, level, type, memo, the two event digits without a space between them,
    // and the part.
    seen.push_back("alarm " + std::string(f.cidcode) + " " + std::to_string(f.cidlevel) + " " + f.cidtype +
                   " " + f.cidmemo + " " + std::to_string(f.eventflag) + std::to_string(f.eventtriger) + " " +
                   std::to_string(f.partcode));
  }
  void machineStatus(const MachineFields& f) override {
    seen.push_back("machine " + std::to_string(f.status));
  }
  void system(int status) override { seen.push_back("system " + std::to_string(status)); }
  void answer(const char* bytes, int32_t length) override {
    // The length decides where the text ends, so no closing zero is needed.
    seen.push_back("answer " + std::string(bytes, static_cast<size_t>(length)));
  }
};

// Zeroing first leaves no stray bytes behind the payload. With length 0 the data pointer may be
// null, as it is not read.
EventRecord recordOf(int32_t type, int32_t value, const void* data, int32_t length) {
  EventRecord r;
  std::memset(&r, 0, sizeof r);
  r.type = type;
  r.value = value;
  r.length = length;
  if (length > 0) std::memcpy(r.data, data, static_cast<size_t>(length));
  return r;
}

EventRecord cidInfo(const char* code, int32_t level, const char* type, const char* memo) {
  CidRecord c;
  std::memset(&c, 0, sizeof c);
  // strncpy fills the rest of the field with zeros but adds no ending zero when the text takes the
  // whole field.
  std::strncpy(c.cidcode, code, sizeof c.cidcode);
  c.cidlevel = level;
  std::strncpy(c.cidtype, type, sizeof c.cidtype);
  std::strncpy(c.cidmemo, memo, sizeof c.cidmemo);
  return recordOf(EVT_CID_INFO, 0, &c, sizeof c);
}

// One alarm entry of kind `kind` for event code `code` (low 12 bits).
EventRecord alarmOf(uint8_t kind, uint16_t code, uint8_t part) {
  AlarmPayload a;
  std::memset(&a, 0, sizeof a);
  a.frame.entryBytes = 6;
  // The code is stored low byte first: 0xF130 becomes 30 F1.
  a.frame.entries[0] = {
      0, kind, {static_cast<uint8_t>(code & 0xFF), static_cast<uint8_t>(code >> 8)}, part, 0};
  return recordOf(EVT_ALARM, 0, &a, sizeof a);
}

// The dispatcher is handed the other members by reference or pointer, so it has to be declared
// after them: members are built in order of declaration and destroyed in reverse.
struct DispatcherTest : ::testing::Test {
  CidDictionary dictionary;
  std::atomic<int32_t> linkUp{1};
  RecordingSink sink;
  std::vector<char> machineList = std::vector<char>(ANSWER_LIMIT);
  std::vector<char> areaInfo = std::vector<char>(ANSWER_LIMIT);
  Dispatcher dispatcher{dictionary, linkUp, sink, machineList.data(), areaInfo.data()};

  void feed(const EventRecord& r) { dispatcher.dispatch(r, kEventRecordSize); }
};

}  // namespace

TEST_F(DispatcherTest, AlarmsCarryTheirDictionaryEntryOrTheirOwnCode) {
  feed(cidInfo("130", 7, "fire", "kitchen"));
  feed(alarmOf(1, 0xF130, 3));  // the top four bits are not part of the code
  // No entry exists for 064, so the alarm goes out with level 0 and two empty texts, which leaves
  // three spaces in its line.
  feed(alarmOf(4, 0x0064, 4));
  feed(cidInfo("130", 8, "smoke", "hall"));  // replaces the first entry
  feed(alarmOf(2, 0x0130, 5));
  linkUp.store(0);  // the dictionary is not used while the link is down
  // This entry arrives with the link down and must not be stored; the lookup at the end confirms
  // it.
  feed(cidInfo("064", 9, "gas", "cellar"));
  feed(alarmOf(2, 0x0130, 6));
  // Kind 1 gives the digits 01, kinds 2 and 4 give 11.
  EXPECT_EQ((std::vector<std::string>{"alarm 130 7 fire kitchen 01 3", "alarm 064 0   11 4",
                                      "alarm 130 8 smoke hall 11 5", "alarm 130 0   11 6"}),
            sink.seen);
  CidRecord found;
  EXPECT_FALSE(dictionary.find("064", &found));
}

// The chunks of two answers are mixed to show that each is gathered in its own buffer and
// delivered at its own end record. The bypass answer arrives in between and goes out at once, so
// it comes first.
TEST_F(DispatcherTest, AnswersAreHandedOverWholeAndOperateAnswersAsSystemMinusOne) {
  feed(recordOf(CMD_GET_MACHINELIST, CHUNK_BEGIN, nullptr, 0));
  feed(recordOf(CMD_GET_MACHINELIST, CHUNK_DATA, "[{\"a\":", 6));
  feed(recordOf(CMD_GET_MACHINE_AREAINFO, CHUNK_BEGIN, nullptr, 0));
  feed(recordOf(CMD_GET_MACHINE_AREAINFO, CHUNK_DATA, "areas", 5));
  feed(recordOf(CMD_GET_MACHINELIST, CHUNK_DATA, "1}]", 3));
  feed(recordOf(CMD_OPERATE_BYPASS, 0, nullptr, 0));
  feed(recordOf(CMD_GET_MACHINELIST, CHUNK_END, nullptr, 0));
  feed(recordOf(CMD_GET_MACHINE_AREAINFO, CHUNK_END, nullptr, 0));
  MachineStatusPayload m;
  std::memset(&m, 0, sizeof m);
  m.status = 5;
  feed(recordOf(EVT_MACHINE_STATUS, 0, &m, sizeof m));
  EXPECT_EQ((std::vector<std::string>{"system -1", "answer [{\"a\":1}]", "answer areas", "machine 5"}),
            sink.seen);
}

// The link is up here, so the closed sink alone keeps the entry out of the dictionary.
TEST_F(DispatcherTest, NothingIsDeliveredOrStoredWhileTheHostTakesNoMessages) {
  sink.open = false;
  feed(cidInfo("130", 7, "fire", "kitchen"));
  feed(alarmOf(1, 0x0130, 3));
  feed(recordOf(CMD_OPERATE_PLACE, 0, nullptr, 0));
  EXPECT_TRUE(sink.seen.empty());
  CidRecord found;
  EXPECT_FALSE(dictionary.find("130", &found));
}
