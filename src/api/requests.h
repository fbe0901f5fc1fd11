// The command requests: one packet each, sent on the caller's thread.
#ifndef SDK4200_API_REQUESTS_H
#define SDK4200_API_REQUESTS_H

#include <cstdint>

// The five words of an operate request, in the order of the record.
struct OperateParams {
  int32_t word[5];
};

struct Instance;

// Builds the 1516-byte record of an operate request and sends it on inst's
// link: the result of sendPacket (1516 when sent, -1 when the link is down).
int32_t sendOperate(Instance& inst, int32_t code, const OperateParams& params);

// The two queries: the result of sendPacket (17 or 1516 when sent, -1 when
// the link is down).
int32_t sendMachineListRequest(Instance& inst);
int32_t sendAreaInfoRequest(Instance& inst, int32_t machine);

// The same as the exports answer them: 1 whether sent or not.
int requestMachineList(Instance& inst);
int requestMachineAreaInfo(Instance& inst, int32_t machine);
int requestExportType(Instance& inst, int32_t exportType);

#endif  // SDK4200_API_REQUESTS_H
