// A ring of bytes of fixed capacity with running totals. It copies bytes in
// and out with wrap-around and knows nothing of chunks or threads.
#ifndef SDK4200_TRANSPORT_FIFO_STORE_H
#define SDK4200_TRANSPORT_FIFO_STORE_H

#include <cstdint>

struct FifoStore {
  uint8_t* base;
  uint8_t* readPos;   // next byte to read; in [base, limit)
  uint8_t* writePos;  // next byte to write; in [base, limit)
  uint8_t* limit;     // one past the last byte
  // Bytes held = writeTotal - readTotal modulo 2^32, so the totals may wrap.
  // Empty and full both have readPos == writePos; only the totals differ.
  uint32_t readTotal;
  uint32_t writeTotal;
};

FifoStore* fifoStoreCreate(uint32_t size);  // null when out of memory
void fifoStoreFree(FifoStore* f);           // null: nothing happens
void fifoStoreReset(FifoStore* f);
int32_t fifoStoreSize(const FifoStore* f);     // bytes held
uint32_t fifoStoreSpace(const FifoStore* f);   // capacity - bytes held
int32_t fifoStoreWrite(FifoStore* f, const void* src, int32_t n);  // the caller checks the space
int32_t fifoStoreRead(FifoStore* f, void* dst, int32_t n);         // the caller checks the bytes held
void fifoStoreDrain(FifoStore* f, int32_t n);

#endif  // SDK4200_TRANSPORT_FIFO_STORE_H
