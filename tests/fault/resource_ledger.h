// What the library holds of the system, as its calls through the table of
// replaceable calls show it: its open sockets, blocks not yet released, a
// socket closed twice or used after its close. The fault tests' replaced
// calls report here, each in one line.
#ifndef SDK4200_TESTS_FAULT_RESOURCE_LEDGER_H
#define SDK4200_TESTS_FAULT_RESOURCE_LEDGER_H

#include <atomic>
#include <mutex>
#include <set>

#include "platform/platform.h"

namespace fault {

class ResourceLedger {
 public:
  void reset();  // forgets the sockets' faults; blocks stay counted

  void opened(plat::Socket s);
  void used(plat::Socket s);     // counts a use of a socket not open
  void closing(plat::Socket s);  // counts a close of a socket not open
  void allocated(const void* block) { blocks_ += block ? 1 : 0; }
  void released(const void* block) { blocks_ -= block ? 1 : 0; }

  long liveBlocks() const { return blocks_.load(); }
  bool noSocketOpen();
  int doubleCloses();
  int usesOfClosed();

 private:
  std::mutex mutex_;  // guards the three below
  std::set<plat::Socket> open_;
  int doubleCloses_ = 0;
  int usesOfClosed_ = 0;
  std::atomic<long> blocks_{0};
};

ResourceLedger& ledger();

// Makes the table's allocate, release, tcpSocket, shutdownBoth and
// closeSocket the real calls that report to ledger().
void watchResources(plat::SystemCalls* table);

}  // namespace fault

#endif  // SDK4200_TESTS_FAULT_RESOURCE_LEDGER_H
