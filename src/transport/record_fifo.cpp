#include "transport/record_fifo.h"

#include <cstring>
#include <new>

CFFMPEGFifo::CFFMPEGFifo()
    : chunkLengths_(nullptr), chunkCapacity_(0), chunkHead_(0), chunkCount_(0), store_(nullptr) {}

CFFMPEGFifo::~CFFMPEGFifo() {
  freeBuffer();
  plat::sys().release(chunkLengths_);
}

bool CFFMPEGFifo::allocBuffer(uint32_t size) {
  plat::LockGuard guard(lock_);
  if (!store_) store_ = fifoStoreCreate(size);
  wakeRoom_ = size / 4;
  return store_ != nullptr;
}

bool CFFMPEGFifo::hasStore() {
  plat::LockGuard guard(lock_);
  return store_ != nullptr;
}

bool CFFMPEGFifo::hasData() {
  plat::LockGuard guard(lock_);
  return chunkCount_ > 0;
}

bool CFFMPEGFifo::pushLength(int32_t len) {
  if (chunkCount_ == chunkCapacity_) {
    uint32_t grown = chunkCapacity_ ? chunkCapacity_ * 2 : 1024;
    auto* ring = static_cast<int32_t*>(plat::sys().allocate(grown * sizeof(int32_t)));
    if (!ring) return false;
    for (uint32_t i = 0; i < chunkCount_; ++i) ring[i] = chunkLengths_[(chunkHead_ + i) % chunkCapacity_];
    plat::sys().release(chunkLengths_);
    chunkLengths_ = ring;
    chunkCapacity_ = grown;
    chunkHead_ = 0;
  }
  chunkLengths_[(chunkHead_ + chunkCount_) % chunkCapacity_] = len;
  ++chunkCount_;
  return true;
}

int CFFMPEGFifo::writeData(const void* data, int32_t len) {
  {
    plat::LockGuard guard(lock_);
    if (!store_ || len < 0) return 0;
    if (static_cast<uint32_t>(len) > fifoStoreSpace(store_)) return 0;
    if (len == 0) return 1;
    // Queue the length first: if that fails nothing has been copied, and the
    // store and the queue still agree.
    if (!pushLength(len)) return 0;
    fifoStoreWrite(store_, data, len);
    if (chunkCount_ != 1) return 1;
  }
  // A reader waits only after finding the FIFO empty, so the first chunk
  // after that is the one that wakes it. Outside the lock, under which no
  // other lock is taken.
  dataArrived_.signal();
  return 1;
}

bool CFFMPEGFifo::waitForData(uint32_t timeoutMs) { return dataArrived_.wait(timeoutMs); }

// Marked before the writer's next try: a read that frees room after that
// try sees the mark and signals, so that no wake-up is lost.
void CFFMPEGFifo::expectRoom() { writerWaiting_.store(true); }

void CFFMPEGFifo::waitForRoom(uint32_t timeoutMs) { roomFreed_.wait(timeoutMs); }

void CFFMPEGFifo::wakeWriter() { roomFreed_.signal(); }

int CFFMPEGFifo::readData(void* buf, int32_t* outLen) {
  bool roomToWake;
  {
    plat::LockGuard guard(lock_);
    if (!store_ || chunkCount_ == 0) return 0;
    int32_t n = chunkLengths_[chunkHead_];
    chunkHead_ = (chunkHead_ + 1) % chunkCapacity_;
    --chunkCount_;
    if (n <= 0) return 0;
    fifoStoreRead(store_, buf, n);
    *outLen = n;
    // The waiting writer is woken once a quarter of the store is free, not
    // for each record read, so that it then writes a run of records rather
    // than trading the processor with the reader record by record.
    roomToWake = writerWaiting_.load() && (fifoStoreSpace(store_) >= wakeRoom_ || chunkCount_ == 0);
  }
  // Outside the lock, under which no other lock is taken.
  if (roomToWake && writerWaiting_.exchange(false)) roomFreed_.signal();
  return 1;
}

void CFFMPEGFifo::freeBuffer() {
  plat::LockGuard guard(lock_);
  if (!store_) return;
  fifoStoreFree(store_);
  store_ = nullptr;
  chunkHead_ = 0;
  chunkCount_ = 0;
}
