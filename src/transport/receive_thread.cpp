// The receive pump: the only reader of a link's socket. It reads what the
// socket holds in bulk, cuts the packets from its own buffer (FrameReader),
// notes for each right header that the platform is alive, and appends every
// packet but a heartbeat to the FIFO as one record.
//
// Locks: the FIFO's lock inside writeData; on the exit path the send lock
// and the socket lock briefly, then the delivery lock for the end-of-link
// message. Never two at once.
#include <cstring>

#include "host/delivery.h"
#include "log/log_file.h"
#include "platform/test_points.h"
#include "transport/client.h"
#include "transport/link_thread.h"

namespace {

constexpr int kWouldBlockLimit = 30;  // in a row, each followed by 100 ms: the link has failed

// One turn of waiting for bytes: at most 50 ms for the socket to become
// readable (then 5 ms of sleep when nothing came), then one receive of as
// much as it holds. False when the link has ended: the platform closed it,
// or a receive failed; *why says which. A wait that fails is no "nothing
// yet": it counts with the receives that would block, so that a socket
// the system can no longer wait on ends the link instead of being polled
// for ever.
bool receiveMore(CLink& link, int* wouldBlocks, const char** why) {
  switch (plat::sys().waitReadable(link.sock, 50)) {
    case plat::WaitResult::Timeout:
      plat::sleepMs(5);
      return true;
    case plat::WaitResult::Error:
      plat::sleepMs(100);
      *why = "wait kept failing";
      return ++*wouldBlocks < kWouldBlockLimit;
    case plat::WaitResult::Ready:
      break;
  }
  plat::IoResult r = plat::sys().recvSome(link.sock, link.frames.room(), link.frames.roomSize());
  switch (r.outcome) {
    case plat::IoOutcome::Ok:
      link.frames.received(r.n);
      *wouldBlocks = 0;
      return true;
    case plat::IoOutcome::WouldBlock:
      plat::sleepMs(100);
      *why = "receive kept failing";
      return ++*wouldBlocks < kWouldBlockLimit;
    case plat::IoOutcome::Closed:
      *why = "closed by the platform";
      return false;
    default:
      *why = "reset";
      return false;
  }
}

// Says in the log when a slow host holds the pump back and for how long.
// One spell lasts until the pump has gone kHeldBackQuietMs without waiting,
// so that a host that is slow for a while gives two lines, not two per record.
class HeldBackLog {
 public:
  void waited(uint64_t now) {
    if (since_ == 0) {
      since_ = now;
      g_logFile->writeLog(LOG_INFO, "receive held back: the host is slow to take messages");
    }
    last_ = now;
  }
  // The clock is read only while a spell is open: this runs for every record.
  void writing() {
    if (since_ != 0 && plat::monotonicMs() - last_ >= kHeldBackQuietMs) end();
  }
  void end() {
    if (since_ == 0) return;
    g_logFile->writeLog(LOG_INFO, "receive held back for %u ms", static_cast<unsigned>(last_ - since_));
    since_ = 0;
  }

 private:
  static constexpr uint64_t kHeldBackQuietMs = 1000;
  uint64_t since_ = 0;  // 0: not held back
  uint64_t last_ = 0;
};

// No record is lost to a slow output side: while the FIFO is full the pump
// waits, and TCP flow control holds the platform back meanwhile.
bool appendRecord(CLink& link, const EventRecord& record, HeldBackLog& held) {
  // A spell's end is logged before the record goes in: a host that has been
  // handed the record finds the line in the log already.
  held.writing();
  if (link.eventFifo.writeData(&record, kEventRecordSize)) return true;
  // Woken by the output thread's next read, or by the close; the bound keeps
  // the test of the close's request frequent all the same.
  for (;;) {
    held.waited(plat::monotonicMs());
    if (link.stopRequested.load()) return false;
    link.eventFifo.expectRoom();
    if (link.eventFifo.writeData(&record, kEventRecordSize)) break;
    link.eventFifo.waitForRoom(50);
  }
  held.waited(plat::monotonicMs());
  return true;
}

}  // namespace

void CSocketClt::ReadThread(CLink& link) {
  t_linkThread = {&link, LinkThreadRole::Receive};
  waitAtGate(link);

  EventRecord record;
  std::memset(&record, 0, sizeof record);
  link.frames.reset();
  int wouldBlocks = 0;
  HeldBackLog held;
  const char* why = nullptr;  // the link's end as this thread found it; nullptr: a close from elsewhere
  while (!link.stopRequested.load() && bConnected.load() != 0) {
    bool headerAccepted = false;
    RecordCut cut = cutRecord(link.frames, &record, &headerAccepted);
    if (headerAccepted) idleTicks.store(0);
    if (cut == RecordCut::NeedBytes) {
      if (!receiveMore(link, &wouldBlocks, &why)) break;
      why = nullptr;
      continue;
    }
    if (cut == RecordCut::WrongMagic) {
      why = "wrong magic";
      break;
    }
    if (cut == RecordCut::BadLength) {  // no frame can follow: the stream is lost
      why = "a length that cannot be framed";
      break;
    }
    if (cut == RecordCut::Skipped) continue;
    if (!appendRecord(link, record, held)) break;
    plat::testPoint(plat::TestPoint::ReceiveRecordQueued);
  }
  held.end();
  // A stalled send ends the link with a shutdown, which the receive sees as
  // a close; a close from elsewhere wakes it the same way, and has logged
  // its own reason.
  plat::Socket stalled = link.sock;
  if (why && stalledSocket.compare_exchange_strong(stalled, plat::kInvalidSocket)) why = "send stalled";
  if (why && !link.stopRequested.load()) logLinkEnd(link, why);

  closeLinkSocket(link);
  plat::testPoint(plat::TestPoint::ReceiveSocketClosed);
  link.inputEnded.store(true);
  link.closerWake.signal();
  // Records that arrived before the link ended still reach the host, ahead
  // of the end-of-link message; a close asked for by the host cuts this short.
  while (link.outDataExited.load() == 0 && !link.stopRequested.load()) link.receiveWake.wait(50);
  takeLinkDown(link);
  runUnderDeliveryLock([](void* c) { reportLinkDown(*static_cast<CLink*>(c)); }, &link);
  link.markEnded(link.readExited);
}
