#include "transport/fifo_store.h"

#include <cstring>

#include "platform/platform.h"

FifoStore* fifoStoreCreate(uint32_t size) {
  auto* f = static_cast<FifoStore*>(plat::sys().allocate(sizeof(FifoStore)));
  if (!f) return nullptr;
  f->base = static_cast<uint8_t*>(plat::sys().allocate(size));
  if (!f->base) {
    plat::sys().release(f);
    return nullptr;
  }
  f->limit = f->base + size;
  fifoStoreReset(f);
  return f;
}

void fifoStoreFree(FifoStore* f) {
  if (!f) return;
  plat::sys().release(f->base);
  plat::sys().release(f);
}

void fifoStoreReset(FifoStore* f) {
  f->readPos = f->writePos = f->base;
  f->readTotal = f->writeTotal = 0;
}

int32_t fifoStoreSize(const FifoStore* f) { return static_cast<int32_t>(f->writeTotal - f->readTotal); }

uint32_t fifoStoreSpace(const FifoStore* f) {
  return static_cast<uint32_t>(f->limit - f->base) - (f->writeTotal - f->readTotal);
}

int32_t fifoStoreWrite(FifoStore* f, const void* src, int32_t n) {
  const auto* in = static_cast<const uint8_t*>(src);
  uint8_t* pos = f->writePos;
  uint32_t total = f->writeTotal;
  int32_t remaining = n;
  while (remaining > 0) {
    int32_t tail = static_cast<int32_t>(f->limit - pos);
    int32_t piece = tail < remaining ? tail : remaining;
    std::memcpy(pos, in, static_cast<size_t>(piece));
    in += piece;
    pos += piece;
    if (pos >= f->limit) pos = f->base;
    total += static_cast<uint32_t>(piece);
    remaining -= piece;
  }
  f->writePos = pos;
  f->writeTotal = total;
  return n - remaining;
}

int32_t fifoStoreRead(FifoStore* f, void* dst, int32_t n) {
  auto* out = static_cast<uint8_t*>(dst);
  while (n > 0) {
    int32_t tail = static_cast<int32_t>(f->limit - f->readPos);
    int32_t piece = tail < n ? tail : n;
    std::memcpy(out, f->readPos, static_cast<size_t>(piece));
    out += piece;
    fifoStoreDrain(f, piece);
    n -= piece;
  }
  return 0;
}

void fifoStoreDrain(FifoStore* f, int32_t n) {
  f->readPos += n;
  if (f->readPos >= f->limit) f->readPos -= (f->limit - f->base);
  f->readTotal += static_cast<uint32_t>(n);
}
