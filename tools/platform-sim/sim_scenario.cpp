#include "sim_scenario.h"

#include <cstdlib>

#include "sim_answers.h"
#include "sim_packet_types.h"
#include "sim_request_log.h"

namespace sim {

namespace {

// Codes of three hex digits; the open/close and bypass codes are left to
// the operate requests, so that random alarms read as alarms.
bool isRandomAlarmCode(const std::string& code, uint16_t* value) {
  if (code.size() != 3) return false;
  char* end = nullptr;
  long v = std::strtol(code.c_str(), &end, 16);
  if (*end != '\0' || code[0] == '-' || code[0] == '+' || code[0] == ' ') return false;
  if ((v >= 0x400 && v < 0x500) || v == 0x570) return false;
  *value = static_cast<uint16_t>(v);
  return true;
}

constexpr uint16_t kFallbackAlarmCode = 0x130;
constexpr uint8_t kKindEvent = 1;
constexpr uint8_t kKindRestore = 3;
const uint8_t kWrongMagic[4] = {0x12, 0x34, 0x56, 0x78};

}  // namespace

Scenario::Scenario(Platform& platform, const SimData& data, const SimOptions& options)
    : platform_(platform), options_(options), cids_(data.cids), machines_(data.machines) {
  for (const CidEntry& cid : cids_) {
    uint16_t code = 0;
    if (isRandomAlarmCode(cid.code, &code)) alarmCodes_.push_back(code);
  }
  if (alarmCodes_.empty()) alarmCodes_.push_back(kFallbackAlarmCode);
}

void Scenario::attach() {
  platform_.setKeepHistory(false);
  platform_.setAnswerHeartbeats(!options_.silent && options_.answerHeartbeats);
  platform_.setPacketHandler([this](Platform& p, const Packet& packet) { onPacket(p, packet); });
  platform_.setConnectHandler([this](Platform&) { onAccepted(); });
}

void Scenario::onAccepted() {
  logLine("a client has connected");
  if (options_.silent) return;
  sendDictionary();
  std::vector<MachineState> all;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    all = machines_.all();
  }
  for (const MachineState& m : all) sendStatus(m);
}

void Scenario::onPacket(Platform&, const Packet& packet) {
  if (packet.type != kHeartbeat || options_.logHeartbeats || !packet.magicOk)
    logLine("received " + describeRequest(packet));
  if (options_.silent || !packet.magicOk) return;
  if (isOperateType(packet.type)) {
    onOperate(packet);
    return;
  }
  switch (packet.type) {
    case kGetMachineList: {
      std::string text;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        text = machineListText(machines_.all(), form_);
      }
      if (sendAnswer(platform_, kGetMachineList, text))
        logLine("answered the machine list: " + std::to_string(text.size()) + " bytes");
      break;
    }
    case kGetMachineAreaInfo: {
      int32_t words[5];
      operateWords(packet, words);
      std::string text;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        text = areaInfoText(words[0], machines_.find(words[0]), form_);
      }
      if (sendAnswer(platform_, kGetMachineAreaInfo, text))
        logLine("answered the area information of machine " + std::to_string(words[0]) + ": " +
                std::to_string(text.size()) + " bytes");
      break;
    }
    case kSetExportType: {
      int32_t words[5];
      operateWords(packet, words);
      if (words[0] == kFormJson || words[0] == kFormXml) {
        std::lock_guard<std::mutex> lock(mutex_);
        form_ = words[0];
      }
      break;
    }
    default:
      break;
  }
}

void Scenario::onOperate(const Packet& packet) {
  int32_t words[5];
  operateWords(packet, words);
  OperateOutcome outcome;
  MachineState machine;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome = machines_.operate(packet.type, words);
    if (outcome.done) machine = *outcome.machine;
  }
  if (!outcome.done) {
    // The platform's answer to a request it cannot carry out: the request's
    // own type, which the client reports as its unknown-error message.
    Bytes params(20, 0);
    for (int i = 0; i < 5; ++i) put32(params, 4 * static_cast<size_t>(i), words[i]);
    platform_.sendPacket(packet.type, 0, params);
    logLine("refused: " + outcome.what + "; sent the request's type back");
    return;
  }
  sendAlarm(machine, outcome.report);
  logLine(outcome.what);
}

void Scenario::tick(uint64_t nowMs) {
  bool connected = platform_.clientConnected();
  if (connected && platform_.connectionsAccepted() != seen_) {
    seen_ = platform_.connectionsAccepted();
    onConnected(nowMs);
  }
  if (!connected) {
    if (linked_) logLine("the client has gone");
    linked_ = false;
    return;
  }
  if (!linked_ || options_.silent) return;
  uint64_t sinceConnect = nowMs - connectedAt_;
  if (options_.closeAfterS > 0 && !closed_ &&
      sinceConnect >= static_cast<uint64_t>(options_.closeAfterS) * 1000) {
    closed_ = true;
    logLine("closing the connection, as asked");
    platform_.dropClient();
    return;
  }
  if (options_.wrongMagicAfterS > 0 && !wrongMagicSent_ &&
      sinceConnect >= static_cast<uint64_t>(options_.wrongMagicAfterS) * 1000) {
    wrongMagicSent_ = true;
    logLine("sending a header with a wrong magic, as asked");
    platform_.send(headerWithMagic(kWrongMagic, kAlarm, 0, 0));
  }
  if (options_.alarmIntervalMs > 0 && nowMs >= nextAlarmAt_) {
    nextAlarmAt_ = nowMs + static_cast<uint64_t>(options_.alarmIntervalMs);
    nextAlarm();
  }
  if (options_.statusIntervalMs > 0 && nowMs >= nextStatusAt_) {
    nextStatusAt_ = nowMs + static_cast<uint64_t>(options_.statusIntervalMs);
    nextStatusChange();
  }
  if (options_.streamCount > 0) continueStream(nowMs);
}

void Scenario::continueStream(uint64_t nowMs) {
  if (streamSent_ >= options_.streamCount || nowMs < streamStartAt_) return;
  int due = options_.streamCount;
  if (options_.streamRate > 0) {
    uint64_t byNow = static_cast<uint64_t>(streamBase_) +
                     (nowMs - streamStartAt_) * static_cast<uint64_t>(options_.streamRate) / 1000 + 1;
    if (byNow < static_cast<uint64_t>(due)) due = static_cast<int>(byNow);
  }
  MachineState m;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (machines_.all().empty()) return;
    m = machines_.all().front();
  }
  while (streamSent_ < due) {
    const uint32_t i = static_cast<uint32_t>(streamSent_);
    AlarmEntry entry{kKindEvent, kFallbackAlarmCode, static_cast<uint8_t>(i / 256 % 256),
                     static_cast<uint8_t>(i % 256)};
    if (!sendAlarm(m, entry)) return;  // the client has gone; the next connection goes on from here
    ++streamSent_;
  }
  if (streamSent_ == options_.streamCount)
    logLine("sent the whole stream: " + std::to_string(streamSent_) + " alarm entries");
}

void Scenario::onConnected(uint64_t nowMs) {
  linked_ = true;
  connectedAt_ = nowMs;
  closed_ = false;
  wrongMagicSent_ = false;
  // The first alarm follows shortly, so that a new user sees one at once.
  nextAlarmAt_ = nowMs + 500;
  nextStatusAt_ = nowMs + static_cast<uint64_t>(options_.statusIntervalMs);
  streamBase_ = streamSent_;
  streamStartAt_ = nowMs + 500;
}

void Scenario::sendDictionary() {
  // One record per packet: the client reads one record from each.
  for (const CidEntry& cid : cids_)
    platform_.sendPacket(kCidInfo, 0, cidRecord(cid.code, cid.level, cid.type, cid.memo));
  logLine("sent the CID dictionary: " + std::to_string(cids_.size()) + " codes");
}

void Scenario::sendStatus(const MachineState& m) {
  platform_.sendPacket(kMachineStatus, 0,
                       machinePayload(1, m.config.commtype, m.config.ip, m.config.port, m.status));
}

bool Scenario::sendAlarm(const MachineState& m, const AlarmEntry& entry) {
  return platform_.sendPacket(kAlarm, 0,
                              alarmPayload(1, m.config.commtype, m.config.ip, m.config.port, {entry}));
}

void Scenario::nextAlarm() {
  // xorshift32: cheap, and its low bits vary, unlike a small LCG's.
  random_ ^= random_ << 13;
  random_ ^= random_ >> 17;
  random_ ^= random_ << 5;
  uint32_t r = random_;
  MachineState m;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<MachineState>& all = machines_.all();
    // The next machine that is online, if any.
    size_t tries = 0;
    while (tries < all.size() && all[nextMachine_ % all.size()].status != 1) {
      ++nextMachine_;
      ++tries;
    }
    if (tries == all.size()) return;
    m = all[nextMachine_++ % all.size()];
  }
  AlarmEntry entry;
  if (lastAlarmMachine_ == m.config.id && r % 4 == 0) {
    entry = lastAlarm_;
    entry.kind = kKindRestore;
    lastAlarmMachine_ = -1;
  } else {
    uint16_t code = alarmCodes_[r % alarmCodes_.size()];
    int zone = static_cast<int>((r / 7) % static_cast<uint32_t>(m.config.zones)) + 1;
    entry = {kKindEvent, code, static_cast<uint8_t>(m.areaOfZone(zone)), static_cast<uint8_t>(zone)};
    lastAlarm_ = entry;
    lastAlarmMachine_ = m.config.id;
  }
  sendAlarm(m, entry);
}

void Scenario::nextStatusChange() {
  std::vector<MachineState> changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = machines_.all().size();
    if (offlineMachine_ != SIZE_MAX) {
      changed.push_back(machines_.setStatus(offlineMachine_, 1));
      offlineMachine_ = SIZE_MAX;
    } else {
      offlineMachine_ = static_cast<size_t>(random_) % count;
      changed.push_back(machines_.setStatus(offlineMachine_, 0));
    }
  }
  for (const MachineState& m : changed) sendStatus(m);
}

}  // namespace sim
