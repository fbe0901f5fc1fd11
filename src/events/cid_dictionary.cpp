// The CID dictionary: the platform's description of its codes, kept across
// links, looked up for every alarm entry and listed by the host's query.
//
// Locks: cidLock alone, never across a delivery. The query copies the
// entries under it and delivers them after releasing it, so the output
// thread is never held up by the host's callback, and the walk never meets
// a half-changed map.
#include <cstdio>
#include <cstring>
#include <vector>

#include "api/delivery.h"
#include "transport/socket_client.h"

int CSocketClt::addCidInfo(const char* key, const CidRecord& record) {
  if (bConnected.load() == 0 || !key) return 0;
  plat::LockGuard guard(cidLock);
  try {
    cidMap.insert_or_assign(std::string(key), record);
  } catch (...) {
    return 0;  // out of memory: the dictionary is unchanged
  }
  return 1;
}

int CSocketClt::findCidInfo(const char* key, CidRecord* out) {
  if (bConnected.load() == 0 || !key) return 0;
  plat::LockGuard guard(cidLock);
  auto it = cidMap.find(std::string_view(key));
  if (it == cidMap.end()) return 0;
  *out = it->second;
  return 1;
}

int CSocketClt::removeCidInfo(const char* key) {
  if (bConnected.load() == 0 || !key) return 0;
  plat::LockGuard guard(cidLock);
  auto it = cidMap.find(std::string_view(key));
  if (it != cidMap.end()) cidMap.erase(it);
  return 1;
}

const char* CSocketClt::formatCidCode(const uint8_t* code) {
  std::memset(cidCodeText, 0, sizeof cidCodeText);
  if (!code) return cidCodeText;
  static const char kHex[] = "0123456789ABCDEF";
  // The high byte comes first; its upper four bits are not part of the code.
  cidCodeText[0] = kHex[code[1] & 0x0F];
  cidCodeText[1] = kHex[code[0] >> 4];
  cidCodeText[2] = kHex[code[0] & 0x0F];
  return cidCodeText;
}

int CSocketClt::queryCidInfo() {
  if (bConnected.load() == 0) return 0;
  std::vector<CidRecord> entries;
  try {
    plat::LockGuard guard(cidLock);
    entries.reserve(cidMap.size());
    for (const auto& entry : cidMap) entries.push_back(entry.second);
  } catch (...) {
    return 0;  // out of memory: nothing delivered
  }
  for (const CidRecord& r : entries) {
    CidInfoFields fields{r.cidcode, r.cidlevel, r.cidtype, r.cidmemo};
    deliverFormatted(
        DeliveryRule::CallbackOnly, nullptr,
        [](char* out, int form, const void* ctx) {
          return formatCidInfoMessage(out, form, *static_cast<const CidInfoFields*>(ctx));
        },
        &fields);
  }
  return 1;
}
