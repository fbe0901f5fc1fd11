// The hand-off between the receive thread and the output thread: a queue
// of whole chunks (one EventRecord each) over a FifoStore, under one lock.
// Each read pops one queued length and copies exactly that many bytes, so
// it returns the bytes of exactly one earlier write.
#ifndef SDK4200_TRANSPORT_RECORD_FIFO_H
#define SDK4200_TRANSPORT_RECORD_FIFO_H

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "transport/fifo_store.h"

// CFFMPEGFifo: the record FIFO of one link, from its receive thread to its
// output thread (the name is historical; it carries no video).
class CFFMPEGFifo {
 public:
  CFFMPEGFifo();
  virtual ~CFFMPEGFifo();
  CFFMPEGFifo(const CFFMPEGFifo&) = delete;
  CFFMPEGFifo& operator=(const CFFMPEGFifo&) = delete;

  // Creates the store of `size` bytes unless one exists. False when the
  // memory cannot be had (the FIFO then has no store).
  bool allocBuffer(uint32_t size);

  // Appends one chunk. 0 when there is no store, or when the chunk does not
  // fit the free space (nothing is kept: the writer retries later); else 1.
  // A chunk of length 0 is accepted and queues nothing.
  int writeData(const void* data, int32_t len);

  // Takes the oldest chunk into buf (room for the longest chunk ever
  // written) and its length into *outLen; 0 when there is none, leaving both
  // untouched. Never waits.
  int readData(void* buf, int32_t* outLen);

  // For the one reader, after readData found nothing: returns as soon as a
  // chunk is written into the empty FIFO (at once when one was written since
  // the last wait), or after timeoutMs. True when woken by a write.
  bool waitForData(uint32_t timeoutMs);

  // For the one writer that found no room: expectRoom before each new try
  // of writeData, and, when that fails too, waitForRoom, which returns as
  // soon as a read has freed room since expectRoom (at once when one did),
  // on wakeWriter, or after timeoutMs.
  void expectRoom();
  void waitForRoom(uint32_t timeoutMs);
  void wakeWriter();

  void freeBuffer();

  bool hasStore();
  // True while a chunk is queued that the reader has not taken.
  bool hasData();

 private:
  // The queued chunk lengths: a ring that grows by doubling when full and
  // never shrinks, so the steady state allocates nothing per chunk.
  bool pushLength(int32_t len);

  int32_t* chunkLengths_;  // ring of capacity chunkCapacity_
  uint32_t chunkCapacity_;
  uint32_t chunkHead_;       // index of the oldest length
  uint32_t chunkCount_;      // lengths queued
  FifoStore* store_;         // none before the first alloc and after each free
  plat::Lock lock_;          // guards all of the above; no other lock is taken under it
  plat::Event dataArrived_;  // set by a write into an empty FIFO
  plat::Event roomFreed_;    // set by a read while the writer waits for room
  std::atomic<bool> writerWaiting_{false};
  uint32_t wakeRoom_ = 0;  // free bytes at which a waiting writer is woken
};

#endif  // SDK4200_TRANSPORT_RECORD_FIFO_H
