// The exported C interface: thin wrappers that catch everything, so that
// nothing is thrown across it.
#include "SDK4200Client.h"

#include "api/lifecycle.h"
#include "api/requests.h"
#include "protocol/wire.h"
#include "transport/client.h"

namespace {

// Turns an exception of whatever type into 0, the same value the wrappers below return before
// init, so a caller sees one failure value for both.
template <class Fn>
int guarded(Fn fn) {
  try {
    return fn();
  } catch (...) {
    return 0;
  }
}

// The thirteen exports drive the default instance.
Instance& inst() { return defaultInstance(); }

// Read through the atomic on each call, since another thread may run init or uninit meanwhile.
bool initialised() { return inst().host.initialised.load() != 0; }

// w0 to w4 go out in exactly this order, so each export alone decides where its arguments land.
// Before init nothing is sent and the result is 0.
int operate(int32_t code, int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t w4) {
  if (!initialised()) return 0;
  return sendOperate(inst(), code, OperateParams{{w0, w1, w2, w3, w4}});
}

}  // namespace

extern "C" {

int SDK4200_CDECL vexa_pax4200_client_init(MessageCallback callback, int autoReconnect) {
  return guarded([&] { return clientInit(inst(), callback, autoReconnect); });
}

int SDK4200_CDECL vexa_pax4200_client_uninit(void) {
  return guarded([] { return clientUninit(inst()); });
}

int SDK4200_CDECL vexa_pax4200_client_connect(const char* ip, int port, int timeout) {
  return guarded([&] { return clientConnect(inst(), ip, port, timeout); });
}

int SDK4200_CDECL vexa_pax4200_client_disconnect(void) {
  return guarded([] { return clientDisconnect(inst()); });
}

// The word tables: which argument goes into which of the five words.
int SDK4200_CDECL vexa_pax4200_client_operate_place(int a, int b, int c) {
  // The second and third arguments trade places around two zero words: (1, 2, 3) goes out as 1, 3,
  // 0, 0, 2.
  return guarded([&] { return operate(CMD_OPERATE_PLACE, a, c, 0, 0, b); });
}

int SDK4200_CDECL vexa_pax4200_client_operate_remove(int a, int b, int c) {
  return guarded([&] { return operate(CMD_OPERATE_REMOVE, a, c, 0, 0, b); });
}

int SDK4200_CDECL vexa_pax4200_client_operate_bypass(int a, int b, int c) {
  // Here the zeros lie between the arguments: (1, 2, 3) goes out as 1, 0, 2, 0, 3.
  return guarded([&] { return operate(CMD_OPERATE_BYPASS, a, 0, b, 0, c); });
}

int SDK4200_CDECL vexa_pax4200_client_operate_place_gx204(int a, int b, int c) {
  // Unlike the plain place, b stays second and c goes fourth: (1, 2, 3) goes out as 1, 2, 0, 3, 0.
  return guarded([&] { return operate(CMD_OPERATE_PLACE_GX204, a, b, 0, c, 0); });
}

int SDK4200_CDECL vexa_pax4200_client_operate_bypass_gx204(int a, int b, int c, int d) {
  // Four arguments fill the first four words in order, and the fifth stays 0.
  return guarded([&] { return operate(CMD_OPERATE_BYPASS_GX204, a, b, c, d, 0); });
}

int SDK4200_CDECL vexa_pax4200_client_get_machinelist(void) {
  return guarded([] { return initialised() ? requestMachineList(inst()) : 0; });
}

int SDK4200_CDECL vexa_pax4200_client_get_machine_areainfo(int machine) {
  return guarded([&] { return initialised() ? requestMachineAreaInfo(inst(), machine) : 0; });
}

int SDK4200_CDECL vexa_pax4200_client_set_export_type(int exportType) {
  return guarded([&] { return initialised() ? requestExportType(inst(), exportType) : 0; });
}

int SDK4200_CDECL vexa_pax4200_client_query_cidinfo(void) {
  return guarded([] { return inst().client.queryCidInfo(); });
}

}  // extern "C"
