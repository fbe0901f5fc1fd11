#include "api/requests.h"

#include <cstring>

#include "api/instance.h"
#include "host/messages.h"
#include "protocol/wire.h"
#include "transport/client.h"

namespace {

// A request record: the code, the parameters at the start of the data area,
// the record's own size; every other byte zero.
void buildRecord(EventRecord* record, int32_t code, const void* params, size_t size) {
  std::memset(record, 0, sizeof *record);
  record->type = code;
  std::memcpy(record->data, params, size);
  record->length = kEventRecordSize;
}

int32_t sendRecord(CSocketClt& client, int32_t code, const void* params, size_t size) {
  EventRecord record;
  buildRecord(&record, code, params, size);
  return client.sendPacket(client.hSocket.load(), code, 0, &record, kEventRecordSize);
}

}  // namespace

int32_t sendOperate(Instance& inst, int32_t code, const OperateParams& params) {
  static_assert(sizeof(OperateParams) == 20, "OperateParams is 20 bytes");
  return sendRecord(inst.client, code, &params, sizeof params);
}

int32_t sendMachineListRequest(Instance& inst) {
  return inst.client.sendPacket(inst.client.hSocket.load(), CMD_GET_MACHINELIST, 0, nullptr, 0);
}

int32_t sendAreaInfoRequest(Instance& inst, int32_t machine) {
  return sendRecord(inst.client, CMD_GET_MACHINE_AREAINFO, &machine, sizeof machine);
}

int requestMachineList(Instance& inst) {
  sendMachineListRequest(inst);
  return 1;
}

int requestMachineAreaInfo(Instance& inst, int32_t machine) {
  sendAreaInfoRequest(inst, machine);
  return 1;
}

int requestExportType(Instance& inst, int32_t exportType) {
  if (exportType < EXPORT_JSON || exportType > EXPORT_XML) return 0;
  // The form changes unless the send returned 0; in particular it changes
  // while the link is down (-1), and then holds for every later link.
  if (sendRecord(inst.client, CMD_SET_EXPORT_TYPE, &exportType, sizeof exportType) != 0)
    inst.host.exportType.store(static_cast<int16_t>(exportType));
  return 1;
}
