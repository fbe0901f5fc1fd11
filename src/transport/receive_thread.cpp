// The receive pump: the only reader of a link's socket. It reads what the
// socket holds in bulk, cuts the packets from its own buffer (FrameReader),
// notes for each right header that the platform is alive, and appends every
// packet but a heartbeat to the FIFO as one record.
//
// The receive thread is the one that ends a link: it closes the socket
// (nobody else does, once it has run) and reports the end, unless a close
// made where it cannot wait for this thread has reported it already.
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
  explicit HeldBackLog(LogTarget& log) : log_(log) {}
  void waited(uint64_t now) {
    if (since_ == 0) {
      since_ = now;
      log_.writeLog(LOG_INFO, "receive held back: the host is slow to take messages");
    }
    last_ = now;
  }
  // The clock is read only while a spell is open: this runs for every record.
  void writing() {
    if (since_ != 0 && plat::monotonicMs() - last_ >= kHeldBackQuietMs) end();
  }
  void end() {
    if (since_ == 0) return;
    log_.writeLog(LOG_INFO, "receive held back for %u ms", static_cast<unsigned>(last_ - since_));
    since_ = 0;
  }

 private:
  static constexpr uint64_t kHeldBackQuietMs = 1000;
  LogTarget& log_;
  uint64_t since_ = 0;  // 0: not held back
  uint64_t last_ = 0;
};

// No record is lost to a slow output side: while the FIFO is full the pump
// waits, and TCP flow control holds the platform back meanwhile. Such a link
// is busy, not silent: the silence count stays at 0 while it waits.
bool appendRecord(CLink& link, const EventRecord& record, HeldBackLog& held,
                  std::atomic<int32_t>& idleTicks) {
  // A spell's end is logged before the record goes in: a host that has been
  // handed the record finds the line in the log already.
  held.writing();
  if (link.eventFifo.writeData(&record, kEventRecordSize)) return true;
  // Woken by the output thread's next read, or by the close; the bound keeps
  // the test of the close's request frequent all the same.
  link.heldBack.store(true);
  bool appended = false;
  for (;;) {
    held.waited(plat::monotonicMs());
    idleTicks.store(0);
    if (link.stopRequested.load()) break;
    link.eventFifo.expectRoom();
    if (link.eventFifo.writeData(&record, kEventRecordSize)) {
      appended = true;
      break;
    }
    plat::testPoint(plat::TestPoint::ReceiveHeldBack);
    link.eventFifo.waitForRoom(50);
  }
  held.waited(plat::monotonicMs());
  idleTicks.store(0);
  link.heldBack.store(false);
  return appended;
}

}  // namespace

void CSocketClt::ReadThread(CLink& link) {
  t_linkThread = {&link, LinkThreadRole::Receive};
  waitAtGate(link);

  EventRecord record;
  std::memset(&record, 0, sizeof record);
  link.frames.reset();
  int wouldBlocks = 0;
  HeldBackLog held(host_.log);
  const char* why = nullptr;  // the link's end as this thread found it; nullptr: a close from elsewhere
  while (!link.stopRequested.load()) {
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
    if (!appendRecord(link, record, held, idleTicks)) break;
    plat::testPoint(plat::TestPoint::ReceiveRecordQueued);
  }
  held.end();
  // A close has named its reason already; a stalled send names its own
  // (it shut the socket, which the receive saw as a close).
  if (why) link.noteEnd(why);

  closeLinkSocket(link);
  plat::testPoint(plat::TestPoint::ReceiveSocketClosed);
  link.inputEnded.store(true);
  // Records that arrived before the link ended still reach the host, ahead
  // of the end-of-link message; a close asked for by the host cuts this
  // short. Meanwhile the link is busy, not silent, however slow the host.
  while (link.outDataExited.load() == 0 && !link.stopRequested.load()) {
    idleTicks.store(0);
    link.receiveWake.wait(50);
  }
  takeLinkDown(link);
  // Nothing would be delivered (uninit has cleared the callback): the end
  // is recorded without waiting for a callback elsewhere to return.
  if (deliveryAdmitted(host_, DeliveryRule::WhileInitialised)) {
    struct End {
      HostState& host;
      CLink& link;
    } end{host_, link};
    runUnderDeliveryLock(
        host_, [](void* e) { reportLinkEnd(static_cast<End*>(e)->host, static_cast<End*>(e)->link); }, &end);
  } else {
    endLinkPhase(host_, link);
  }
  link.markEnded(link.readExited);
}
