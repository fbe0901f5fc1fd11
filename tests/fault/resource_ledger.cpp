/*
 * Counts socket misuse and live blocks by wrapping the real system calls. The wrappers installed
 * by watchResources report to one shared ledger, whose socket state is read and written under its
 * mutex because calls may come from several threads.
 */
#include "resource_ledger.h"

namespace fault {

void ResourceLedger::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The open set is kept, so a socket left open before the reset still makes noSocketOpen() false.
  doubleCloses_ = 0;
  usesOfClosed_ = 0;
}

void ResourceLedger::opened(plat::Socket s) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (s != plat::kInvalidSocket) open_.insert(s);
}

void ResourceLedger::used(plat::Socket s) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_.count(s) == 0) ++usesOfClosed_;
}

void ResourceLedger::closing(plat::Socket s) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Closing one socket twice erases 1, then 0, so only the second close counts.
  if (open_.erase(s) == 0) ++doubleCloses_;
}

bool ResourceLedger::noSocketOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_.empty();
}

int ResourceLedger::doubleCloses() {
  std::lock_guard<std::mutex> lock(mutex_);
  return doubleCloses_;
}

int ResourceLedger::usesOfClosed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return usesOfClosed_;
}

ResourceLedger& ledger() {
  static ResourceLedger l;
  return l;
}

void watchResources(plat::SystemCalls* t) {
  t->allocate = [](std::size_t bytes) -> void* {
    void* p = plat::kRealSystemCalls.allocate(bytes);
    ledger().allocated(p);
    return p;
  };
  t->release = [](void* block) {
    ledger().released(block);
    plat::kRealSystemCalls.release(block);
  };
  t->tcpSocket = [] {
    plat::Socket s = plat::kRealSystemCalls.tcpSocket();
    ledger().opened(s);
    return s;
  };
  t->shutdownBoth = [](plat::Socket s) {
    ledger().used(s);
    plat::kRealSystemCalls.shutdownBoth(s);
  };
  t->closeSocket = [](plat::Socket s) {
    // Reported before the real close: afterwards the system may reuse the number, and a late erase
    // could remove another thread's new socket.
    ledger().closing(s);
    plat::kRealSystemCalls.closeSocket(s);
  };
}

}  // namespace fault
