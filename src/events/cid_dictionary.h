// The CID dictionary: the platform's description of its codes, kept across
// links, looked up for every alarm entry and listed by the host's query.
//
// Locks: its own lock alone (cidLock), never held across a delivery or
// another lock. It lives as long as the dictionary, so a query that passed
// its link test just before a close never meets a deleted lock.
#ifndef SDK4200_EVENTS_CID_DICTIONARY_H
#define SDK4200_EVENTS_CID_DICTIONARY_H

#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/payloads.h"

class CidDictionary {
 public:
  // Stores record under key, replacing any entry there; false when out of
  // memory (the dictionary is then unchanged).
  bool store(const char* key, const CidRecord& record);
  // Copies the entry under key to *out; false (and *out untouched) when none.
  bool find(const char* key, CidRecord* out) const;
  // Erases the entry under key if there is one; true either way (nothing is
  // stored under key afterwards).
  bool remove(const char* key);
  // Every entry in key order, copied under the lock so that the caller can
  // deliver them with it released; false when out of memory.
  bool copyEntries(std::vector<CidRecord>* out) const;
  // Erases every entry.
  void clear();

 private:
  // Keys compare as byte strings: unsigned bytes, then the shorter first.
  std::map<std::string, CidRecord, std::less<>> entries_;
  mutable plat::Lock cidLock;  // guards entries_
};

// The text under which an alarm entry's two-byte event code is looked up:
// the three upper-case hex digits of code & 0x0FFF, high byte first, in a
// zeroed 64-byte text (empty for a null code). Returns text.
const char* formatCidCodeText(const uint8_t* code, char (&text)[64]);

#endif  // SDK4200_EVENTS_CID_DICTIONARY_H
