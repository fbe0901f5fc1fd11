#include "events/dispatcher.h"

#include <cstring>

#include "protocol/payloads.h"

namespace {

struct EventFlags {
  int32_t eventflag;
  int32_t eventtriger;
};

EventFlags flagsOf(const AlarmEntry& entry) {
  uint8_t low = entry.eventCode[0];
  switch (entry.eventKind) {
    case 1:
      return {0, 1};
    case 2:
      return {1, low == 0x56 ? 0 : 1};
    case 3:
      return {0, 0};
    case 4:
      return {1, (low == 0x64 || low == 0x65) ? 1 : 0};
    default:
      return {0, 0};  // a kind the platform should not send
  }
}

void keyOf(const char (&cidcode)[8], char (&key)[9]) {
  std::memcpy(key, cidcode, sizeof cidcode);
  key[8] = '\0';
}

}  // namespace

Dispatcher::Dispatcher(CidDictionary& dictionary, const std::atomic<int32_t>& linkUp, MessageSink& sink,
                       char* machineListBuffer, char* areaInfoBuffer, LogTarget& log)
    : dictionary_(dictionary),
      linkUp_(linkUp),
      sink_(sink),
      log_(log),
      machineList_{machineListBuffer, 0, false},
      areaInfo_{areaInfoBuffer, 0, false} {
  std::memset(&working_, 0, sizeof working_);
  std::memset(cidCodeText_, 0, sizeof cidCodeText_);
}

void Dispatcher::dispatch(const EventRecord& record, int32_t chunkLength) {
  if (record.type == CMD_HEARTBEAT) return;
  if (!sink_.accepting()) return;
  if (record.type != EVT_CID_INFO)
    log_.writeLog(LOG_INFO, "rec event type  %x, nLength %d", static_cast<unsigned>(record.type),
                  chunkLength);
  switch (record.type) {
    case EVT_CID_INFO:
      storeCidRecord(record);
      break;
    case EVT_ALARM:
      deliverAlarms(record);
      break;
    case EVT_MACHINE_STATUS:
      deliverMachineStatus(record);
      break;
    case CMD_OPERATE_PLACE:
    case CMD_OPERATE_REMOVE:
    case CMD_OPERATE_PLACE_GX204:
    case CMD_OPERATE_BYPASS:
    case CMD_OPERATE_BYPASS_GX204:
      log_.writeLog(LOG_INFO, "platform refused a request: packet type %x",
                    static_cast<unsigned>(record.type));
      sink_.refusal(record.type);
      break;
    case CMD_GET_MACHINELIST:
      collectAnswer(record, machineList_);
      break;
    case CMD_GET_MACHINE_AREAINFO:
      collectAnswer(record, areaInfo_);
      break;
    default:
      break;
  }
}

void Dispatcher::storeCidRecord(const EventRecord& record) {
  CidRecord incoming;
  std::memcpy(&incoming, record.data, sizeof incoming);
  char key[9];
  keyOf(incoming.cidcode, key);
  // Replaces any entry under the same code.
  if (linkUp_.load() != 0) dictionary_.store(key, incoming);
}

void Dispatcher::deliverAlarms(const EventRecord& record) {
  AlarmPayload alarm;
  std::memcpy(&alarm, record.data, sizeof alarm);
  int entries = alarm.frame.entryBytes / 6;
  for (int i = 0; i < entries; ++i) {
    const AlarmEntry& entry = alarm.frame.entries[i];
    const char* code = formatCidCodeText(entry.eventCode, cidCodeText_);
    if (linkUp_.load() == 0 || !dictionary_.find(code, &working_)) {
      // A code the dictionary lacks is reported as itself, with no level,
      // type or memo, rather than with another code's description.
      std::memset(&working_, 0, sizeof working_);
      std::memcpy(working_.cidcode, code, 3);
    }
    EventFlags flags = flagsOf(entry);
    AlarmFields fields{alarm.commtype,   alarm.connect,     alarm.ip,         alarm.port,
                       flags.eventflag,  flags.eventtriger, working_.cidcode, working_.cidlevel,
                       working_.cidtype, working_.cidmemo,  entry.partcode,   entry.guardcode};
    sink_.alarm(fields);
  }
}

void Dispatcher::deliverMachineStatus(const EventRecord& record) {
  MachineStatusPayload machine;
  std::memcpy(&machine, record.data, sizeof machine);
  MachineFields fields{machine.commtype, machine.connect, machine.ip, machine.port, machine.status};
  sink_.machineStatus(fields);
}

void Dispatcher::collectAnswer(const EventRecord& record, Answer& answer) {
  switch (record.value) {
    case CHUNK_BEGIN:
      answer.length = 0;
      answer.overlong = false;
      break;
    case CHUNK_DATA:
      // A record carries at most 1499 text bytes; a length outside that
      // has no text behind it and is dropped.
      if (record.length < 0 || record.length > kLargestCarriedBody || answer.overlong) break;
      if (ANSWER_LIMIT - answer.length < record.length) {
        answer.overlong = true;
        break;
      }
      std::memcpy(answer.buffer + answer.length, record.data, static_cast<size_t>(record.length));
      answer.length += record.length;
      break;
    case CHUNK_END:
      if (answer.overlong) {
        log_.writeLog(LOG_INFO, "answer type %x dropped, longer than %d bytes",
                      static_cast<unsigned>(record.type), ANSWER_LIMIT);
        answer.length = 0;
        answer.overlong = false;
        break;
      }
      sink_.typedAnswer(record.type, answer.buffer, answer.length);
      break;
    default:
      break;
  }
}
