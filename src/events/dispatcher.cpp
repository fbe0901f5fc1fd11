// The output thread: takes each record from the link's FIFO, decodes it by
// its type, keeps the CID dictionary up to date, collects the answers to the
// list requests, and hands every resulting message to the host.
//
// Locks: the FIFO's lock inside readData, cidLock inside the dictionary
// calls, the delivery lock for each message; never two at once.
#include <cstdio>
#include <cstring>

#include "api/client_state.h"
#include "api/delivery.h"
#include "log/log_file.h"
#include "protocol/payloads.h"
#include "transport/link_thread.h"
#include "transport/socket_client.h"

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

int32_t formatAlarmCtx(char* out, int form, const void* ctx) {
  return formatAlarmMessage(out, form, *static_cast<const AlarmFields*>(ctx));
}

int32_t formatMachineCtx(char* out, int form, const void* ctx) {
  return formatMachineMessage(out, form, *static_cast<const MachineFields*>(ctx));
}

}  // namespace

class DispatcherAccess {
 public:
  DispatcherAccess(CSocketClt& client, CConnection& conn) : client_(client), conn_(conn) {
    std::memset(&working_, 0, sizeof working_);
  }

  void dispatch(const EventRecord& record, int32_t chunkLength) {
    if (record.type == CMD_HEARTBEAT) return;
    if (g_initialised.load() == 0 || !g_messageCallback.load()) return;
    if (record.type != EVT_CID_INFO)
      g_logFile->writeLog(LOG_INFO, "rec event type  %x, nLength %d", static_cast<unsigned>(record.type),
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
        deliverSystem(DeliveryRule::WhileInitialised, veto(), -1);
        break;
      case CMD_GET_MACHINELIST:
        collectAnswer(record, conn_.machineListBuffer.get(), &conn_.machineListLength);
        break;
      case CMD_GET_MACHINE_AREAINFO:
        collectAnswer(record, conn_.areaInfoBuffer.get(), &conn_.areaInfoLength);
        break;
      default:
        break;
    }
  }

 private:
  // A close that has begun vetoes this link's remaining messages.
  DeliveryVeto veto() const { return &conn_.stopRequested; }

  static void keyOf(const char (&cidcode)[8], char (&key)[9]) {
    std::memcpy(key, cidcode, sizeof cidcode);
    key[8] = '\0';
  }

  void storeCidRecord(const EventRecord& record) {
    CidRecord incoming;
    std::memcpy(&incoming, record.data, sizeof incoming);
    char key[9];
    keyOf(incoming.cidcode, key);
    client_.addCidInfo(key, incoming);  // replaces any entry under the same code
  }

  void deliverAlarms(const EventRecord& record) {
    AlarmPayload alarm;
    std::memcpy(&alarm, record.data, sizeof alarm);
    int entries = alarm.frame.entryBytes / 6;
    for (int i = 0; i < entries; ++i) {
      const AlarmEntry& entry = alarm.frame.entries[i];
      const char* code = client_.formatCidCode(entry.eventCode);
      if (!client_.findCidInfo(code, &working_)) {
        // A code the dictionary lacks is reported as itself, with no level,
        // type or memo, rather than with another code's description.
        std::memset(&working_, 0, sizeof working_);
        std::memcpy(working_.cidcode, code, 3);
      }
      EventFlags flags = flagsOf(entry);
      AlarmFields fields{alarm.commtype,   alarm.connect,     alarm.ip,         alarm.port,
                         flags.eventflag,  flags.eventtriger, working_.cidcode, working_.cidlevel,
                         working_.cidtype, working_.cidmemo,  entry.partcode,   entry.guardcode};
      deliverFormatted(DeliveryRule::WhileInitialised, veto(), formatAlarmCtx, &fields);
    }
  }

  void deliverMachineStatus(const EventRecord& record) {
    MachineStatusPayload machine;
    std::memcpy(&machine, record.data, sizeof machine);
    MachineFields fields{machine.commtype, machine.connect, machine.ip, machine.port, machine.status};
    deliverFormatted(DeliveryRule::WhileInitialised, veto(), formatMachineCtx, &fields);
  }

  void collectAnswer(const EventRecord& record, char* buffer, int32_t* collected) {
    switch (record.value) {
      case CHUNK_BEGIN:
        *collected = 0;
        break;
      case CHUNK_DATA:
        // A record carries at most 1499 text bytes; a length outside that
        // has no text behind it and is dropped.
        if (record.length < 0 || record.length > kLargestCarriedBody) break;
        if (ANSWER_LIMIT - *collected < record.length) break;
        std::memcpy(buffer + *collected, record.data, static_cast<size_t>(record.length));
        *collected += record.length;
        break;
      case CHUNK_END:
        deliverAnswer(veto(), buffer, *collected);
        break;
      default:
        break;
    }
  }

  CSocketClt& client_;
  CConnection& conn_;
  CidRecord working_;  // the record whose fields the current alarm entry prints
};

void CSocketClt::OutDataThread(CConnection& conn) {
  t_linkThread = {&conn, LinkThreadRole::Output};
  waitAtGate(conn);

  DispatcherAccess dispatcher(*this, conn);
  EventRecord record;
  int32_t length = 0;
  while (!conn.stopRequested.load()) {
    if (!conn.eventFifo.readData(&record, &length)) {
      // The receive thread appends its last record before it marks the
      // input as ended, so one more read after seeing the mark finds it.
      if (!conn.inputEnded.load()) {
        // Ends the moment the receive thread appends a record; the bound
        // keeps the tests of the loop at least every 5 ms.
        conn.eventFifo.waitForData(5);
        continue;
      }
      if (!conn.eventFifo.readData(&record, &length)) break;
    }
    dispatcher.dispatch(record, length);
  }
  conn.outDataExited.store(1);
}
