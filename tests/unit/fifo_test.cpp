/*
 * Tests the byte store and the FIFO of whole chunks built on it. The store is a ring that counts
 * bytes written and read in running totals. The FIFO adds a length for each chunk, so a reader
 * gets back the same pieces the writer put in, and lets a reader wait for data. A FIFO needs
 * allocBuffer before it can hold anything.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "protocol/wire.h"
#include "transport/fifo_store.h"
#include "transport/record_fifo.h"

namespace {

// Bytes step by 7 and wrap at 256, so neighbours differ and a shifted or swapped piece shows up in
// the comparison. The seed tells chunks apart.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

}  // namespace

TEST(FifoStore, ChunkThatReachesTheEndWrapsToTheStartAndReadsBackIntact) {
  FifoStore* f = fifoStoreCreate(10);
  ASSERT_NE(nullptr, f);
  auto first = pattern(7, 1);
  uint8_t out[10];
  // Writing and reading 7 bytes moves both positions to 7 of 10 and leaves the store empty. The
  // next 6 bytes then have to split, 3 at the end and 3 at the start.
  fifoStoreWrite(f, first.data(), 7);
  fifoStoreRead(f, out, 7);
  auto second = pattern(6, 50);
  EXPECT_EQ(6, fifoStoreWrite(f, second.data(), 6));
  EXPECT_EQ(0, std::memcmp(f->base + 7, second.data(), 3)) << "tail of the buffer first";
  EXPECT_EQ(0, std::memcmp(f->base, second.data() + 3, 3)) << "then its head";
  EXPECT_EQ(6, fifoStoreSize(f));
  fifoStoreRead(f, out, 6);
  EXPECT_EQ(0, std::memcmp(out, second.data(), 6));
  EXPECT_EQ(0, fifoStoreSize(f));
  fifoStoreFree(f);
}

TEST(FifoStore, BytesHeldStayRightWhenTheTotalsWrapPast32Bits) {
  FifoStore* f = fifoStoreCreate(16);
  // The totals start 8 below the 32-bit wrap, so after 12 bytes the write total is 4. Unsigned
  // subtraction still gives 12 bytes held, and 16 - 12 leaves 4 free.
  f->readTotal = f->writeTotal = 0xFFFFFFF8u;
  auto data = pattern(12, 3);
  fifoStoreWrite(f, data.data(), 12);
  EXPECT_LT(f->writeTotal, f->readTotal) << "the write total has wrapped";
  EXPECT_EQ(12, fifoStoreSize(f));
  EXPECT_EQ(4u, fifoStoreSpace(f));
  uint8_t out[12];
  fifoStoreRead(f, out, 12);
  EXPECT_EQ(0, fifoStoreSize(f));
  EXPECT_EQ(0, std::memcmp(out, data.data(), 12));
  fifoStoreFree(f);
}

TEST(Fifo, ChunksComeOutWholeAndInOrder) {
  CFFMPEGFifo fifo;
  ASSERT_TRUE(fifo.allocBuffer(0x17b000));
  for (uint8_t i = 0; i < 3; ++i) {
    auto rec = pattern(1516, i);
    ASSERT_EQ(1, fifo.writeData(rec.data(), 1516));
  }
  // A short chunk after the long ones shows that the length returned belongs to the chunk and is
  // not a fixed size.
  ASSERT_EQ(1, fifo.writeData(pattern(5, 9).data(), 5));
  uint8_t out[1516];
  int32_t len = 0;
  for (uint8_t i = 0; i < 3; ++i) {
    ASSERT_EQ(1, fifo.readData(out, &len));
    EXPECT_EQ(1516, len);
    EXPECT_EQ(0, std::memcmp(out, pattern(1516, i).data(), 1516)) << "chunk " << int(i);
  }
  ASSERT_EQ(1, fifo.readData(out, &len));
  EXPECT_EQ(5, len);
  EXPECT_EQ(0, fifo.readData(out, &len));
}

TEST(Fifo, ReaderWaitingOnAnEmptyFifoIsWokenByTheNextWrite) {
  CFFMPEGFifo fifo;
  ASSERT_TRUE(fifo.allocBuffer(0x17b000));
  EXPECT_FALSE(fifo.waitForData(1)) << "nothing written";
  struct Arg {
    CFFMPEGFifo* fifo;
    std::atomic<bool> done{false};
  } arg;
  // The writer thread uses objects on this function's stack, which is why the test later waits for
  // done, up to 500 times 2 ms.
  arg.fifo = &fifo;
  ASSERT_TRUE(plat::startThread(
      [](void* p) {
        auto* a = static_cast<Arg*>(p);
        plat::sleepMs(20);
        a->fifo->writeData(pattern(1516, 3).data(), 1516);
        a->done.store(true);
      },
      &arg, "test-writer", nullptr));
  EXPECT_TRUE(fifo.waitForData(10000)) << "woken by the write, not by the time running out";
  for (int i = 0; i < 500 && !arg.done.load(); ++i) plat::sleepMs(2);
  ASSERT_TRUE(arg.done.load());
  uint8_t out[1516];
  int32_t len = 0;
  ASSERT_EQ(1, fifo.readData(out, &len));
  EXPECT_EQ(0, std::memcmp(out, pattern(1516, 3).data(), 1516));

  // A write into a FIFO that still holds a chunk leaves no wake-up behind.
  ASSERT_EQ(1, fifo.writeData(pattern(8, 1).data(), 8));
  ASSERT_EQ(1, fifo.writeData(pattern(8, 2).data(), 8));
  // Two writes were made, but only the first found the FIFO empty. One wait therefore succeeds and
  // uses up the wake-up, and the second fails although both chunks are still there.
  EXPECT_TRUE(fifo.waitForData(0));
  EXPECT_FALSE(fifo.waitForData(0));
}

TEST(Fifo, FullStoreRefusesAChunkAndKeepsNothingOfIt) {
  CFFMPEGFifo fifo;
  // Room for exactly three chunks.
  ASSERT_TRUE(fifo.allocBuffer(3 * 1516));
  auto rec = pattern(1516, 1);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(1, fifo.writeData(rec.data(), 1516));
  EXPECT_EQ(0, fifo.writeData(rec.data(), 1516)) << "no room: refused";
  uint8_t out[1516];
  int32_t len = 0;
  ASSERT_EQ(1, fifo.readData(out, &len));
  EXPECT_EQ(1, fifo.writeData(pattern(1516, 2).data(), 1516)) << "room again after a read";
  int n = 0;
  while (fifo.readData(out, &len)) ++n;
  // Of the three chunks one was read and one added, so three remain, and the last read is the one
  // written after the refusal.
  EXPECT_EQ(3, n) << "the refused chunk left no trace";
  EXPECT_EQ(0, std::memcmp(out, pattern(1516, 2).data(), 1516));
}

TEST(Fifo, WithoutAStoreNothingIsKeptOrReturned) {
  CFFMPEGFifo fifo;
  uint8_t buf[16] = {};
  int32_t len = 77;
  EXPECT_EQ(0, fifo.writeData(buf, 16));
  EXPECT_EQ(0, fifo.readData(buf, &len));
  EXPECT_EQ(77, len) << "outLen untouched";
  ASSERT_TRUE(fifo.allocBuffer(64));
  EXPECT_EQ(1, fifo.writeData(buf, 0)) << "an empty chunk is accepted";
  EXPECT_EQ(0, fifo.readData(buf, &len)) << "and queues nothing";
  ASSERT_EQ(1, fifo.writeData(buf, 16));
  // Had the second call replaced the store, the 16 bytes written before it would be gone and the
  // next read would return 0.
  EXPECT_TRUE(fifo.allocBuffer(128)) << "a second alloc keeps the store";
  EXPECT_EQ(1, fifo.readData(buf, &len));
  // This chunk is still queued when the store is freed, so the last check shows that its length is
  // dropped too.
  ASSERT_EQ(1, fifo.writeData(buf, 16));
  fifo.freeBuffer();
  EXPECT_EQ(0, fifo.writeData(buf, 16));
  ASSERT_TRUE(fifo.allocBuffer(64));
  EXPECT_EQ(0, fifo.readData(buf, &len)) << "a new store starts empty";
}

TEST(Fifo, LengthQueueGrowsWhileItHoldsChunksAndKeepsTheirOrder) {
  CFFMPEGFifo fifo;
  ASSERT_TRUE(fifo.allocBuffer(4 * 6000));
  uint8_t out[4];
  int32_t len;
  uint32_t next = 0;
  // The counter next runs on between calls, so the second call expects 500 onwards.
  auto readExpect = [&](uint32_t count) {
    for (uint32_t i = 0; i < count; ++i, ++next) {
      ASSERT_EQ(1, fifo.readData(out, &len));
      uint32_t v;
      std::memcpy(&v, out, 4);
      ASSERT_EQ(next, v);
    }
  };
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(1, fifo.writeData(&i, 4));
  readExpect(500);  // the oldest length is now in the middle of the ring
  // 500 lengths are still queued when 2500 more arrive, so the queue has to grow to 3000 while its
  // oldest entry is not at the start. The store itself has room for 6000 such chunks and sets no
  // limit here.
  for (uint32_t i = 1000; i < 3500; ++i) ASSERT_EQ(1, fifo.writeData(&i, 4));
  readExpect(3000);
  EXPECT_EQ(0, fifo.readData(out, &len));
}
