// The receive pump: the only reader of a link's socket. It reads each packet
// as a header and its body, checks the magic, notes that the platform is
// alive, and appends every packet but a heartbeat to the FIFO as one record.
//
// Locks: the FIFO's lock inside writeData; on the exit path the send lock
// and the socket lock briefly, then the delivery lock for the end-of-link
// message. Never two at once.
#include <cstring>

#include "api/client_state.h"
#include "api/delivery.h"
#include "transport/link_thread.h"
#include "transport/socket_client.h"

namespace {

// Reads and drops a body too large to carry, so that the stream stays in
// step with its frames.
bool discardBody(CSocketClt& client, CConnection& conn, int32_t length) {
  while (length > 0) {
    int32_t piece = length < static_cast<int32_t>(sizeof conn.recvBuffer) ? length
                                                                           : static_cast<int32_t>(sizeof conn.recvBuffer);
    if (client.recvAll(conn.sock, conn.recvBuffer, piece) <= 0) return false;
    length -= piece;
  }
  return true;
}

// No record is lost to a slow output side: while the FIFO is full the pump
// waits, and TCP flow control holds the platform back meanwhile.
bool appendRecord(CConnection& conn, const EventRecord& record) {
  while (!conn.eventFifo.writeData(&record, kEventRecordSize)) {
    if (conn.stopRequested.load()) return false;
    plat::sleepMs(1);
  }
  return true;
}

}  // namespace

void CSocketClt::ReadThread(CConnection& conn) {
  t_linkThread = {&conn, LinkThreadRole::Receive};
  waitAtGate(conn);

  EventRecord record;
  std::memset(&record, 0, sizeof record);
  while (!conn.stopRequested.load() && bConnected.load() != 0) {
    if (waitSocket(conn.sock, 0, 50000, 0) == 0) {
      plat::sleepMs(5);
      continue;
    }
    if (recvAll(conn.sock, &conn.recvHeader, static_cast<int32_t>(sizeof conn.recvHeader)) <= 0) break;
    if (std::memcmp(conn.recvHeader.magic, kPacketMagic, sizeof kPacketMagic) != 0) break;
    idleTicks.store(0);

    int32_t length = conn.recvHeader.length;
    if (length < 0 || length > kLargestReadBody) break;  // no frame can follow: the stream is lost
    if (length > kLargestCarriedBody) {
      if (!discardBody(*this, conn, length)) break;
      continue;
    }
    if (length > 0 && recvAll(conn.sock, conn.recvBuffer, length) <= 0) break;
    if (conn.recvHeader.type == CMD_HEARTBEAT) continue;

    record.type = conn.recvHeader.type;
    record.value = conn.recvHeader.value;
    record.length = length;
    // Clear past the body, so that fixed-size payload reads see zeros and
    // never the bytes of an earlier packet.
    std::memcpy(record.data, conn.recvBuffer, static_cast<size_t>(length));
    std::memset(record.data + length, 0, sizeof record.data - static_cast<size_t>(length));
    if (!appendRecord(conn, record)) break;
  }

  closeConnectionSocket(conn);
  conn.inputEnded.store(true);
  // Records that arrived before the link ended still reach the host, ahead
  // of the end-of-link message; a close asked for by the host cuts this short.
  while (conn.outDataExited.load() == 0 && !conn.stopRequested.load()) plat::sleepMs(1);
  takeLinkDown(conn);
  runUnderDeliveryLock([](void* c) { reportLinkDown(*static_cast<CConnection*>(c)); }, &conn);
  conn.readExited.store(1);
}
