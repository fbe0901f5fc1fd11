#include "events/cid_dictionary.h"

#include <cstring>
#include <string_view>

bool CidDictionary::store(const char* key, const CidRecord& record) {
  plat::LockGuard guard(cidLock);
  try {
    entries_.insert_or_assign(std::string(key), record);
  } catch (...) {
    return false;
  }
  return true;
}

bool CidDictionary::find(const char* key, CidRecord* out) const {
  plat::LockGuard guard(cidLock);
  auto it = entries_.find(std::string_view(key));
  if (it == entries_.end()) return false;
  *out = it->second;
  return true;
}

bool CidDictionary::remove(const char* key) {
  plat::LockGuard guard(cidLock);
  auto it = entries_.find(std::string_view(key));
  if (it != entries_.end()) entries_.erase(it);
  return true;
}

bool CidDictionary::copyEntries(std::vector<CidRecord>* out) const {
  try {
    plat::LockGuard guard(cidLock);
    out->reserve(entries_.size());
    for (const auto& entry : entries_) out->push_back(entry.second);
  } catch (...) {
    return false;
  }
  return true;
}

const char* formatCidCodeText(const uint8_t* code, char (&text)[64]) {
  std::memset(text, 0, sizeof text);
  if (!code) return text;
  static const char kHex[] = "0123456789ABCDEF";
  // The high byte comes first; its upper four bits are not part of the code.
  text[0] = kHex[code[1] & 0x0F];
  text[1] = kHex[code[0] >> 4];
  text[2] = kHex[code[0] & 0x0F];
  return text;
}

void CidDictionary::clear() {
  plat::LockGuard guard(cidLock);
  entries_.clear();
}
