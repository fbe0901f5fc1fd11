#include "transport/tcp_socket.h"

#include <cstring>

#include "log/log_file.h"

CMySocket::CMySocket() : hSocket(plat::kInvalidSocket), serverAddr{0, 0}, nServerPort(0), bConnected(0) {
  std::memset(&sendHeader, 0, sizeof sendHeader);
  std::memcpy(sendHeader.magic, kPacketMagic, sizeof kPacketMagic);
  std::memset(szServerIp, 0, sizeof szServerIp);
}

int CMySocket::waitSocket(plat::Socket sock, int32_t seconds, int32_t microseconds, int forWrite) {
  if (sock == plat::kInvalidSocket) return 0;
  int64_t ms = static_cast<int64_t>(seconds) * 1000 + microseconds / 1000;
  if (ms < 0) ms = 0;
  if (ms > 0x7fffffff) ms = 0x7fffffff;
  plat::WaitResult r = forWrite ? plat::sys().waitWritable(sock, static_cast<int>(ms))
                                : plat::sys().waitReadable(sock, static_cast<int>(ms));
  return r == plat::WaitResult::Ready ? 1 : 0;
}

int32_t CMySocket::sendAllCounted(plat::Socket sock, const void* buf, int32_t len, SendProgress* progress) {
  if (len <= 0) return -1;
  const auto* p = static_cast<const uint8_t*>(buf);
  int32_t done = 0;
  while (done < len) {
    // Short waits, so that a close is noticed while the peer reads nothing.
    plat::IoResult r = plat::sys().sendSome(sock, p + done, len - done, 100);
    if (r.outcome == plat::IoOutcome::Ok) {
      done += r.n;
      progress->sent += r.n;
      progress->lastProgress = plat::monotonicMs();
      continue;
    }
    if (r.outcome == plat::IoOutcome::Closed) return 0;
    if (r.outcome == plat::IoOutcome::Error || bConnected.load() == 0) return -1;
    if (plat::monotonicMs() - progress->lastProgress >= kSendStallMs) {
      progress->stalled = true;
      return -1;
    }
  }
  return done;
}

int32_t CMySocket::sendAll(plat::Socket sock, const void* buf, int32_t len) {
  SendProgress progress{0, plat::monotonicMs(), false};
  return sendAllCounted(sock, buf, len, &progress);
}

bool CMySocket::lockSendsBy(uint64_t deadline) {
  // Senders hold the lock for a packet's copy into the send buffer, unless
  // the peer has stopped reading; the slices keep the test of the link and
  // of the deadline close.
  while (!sendLock.tryLock()) {
    if (bConnected.load() == 0 || plat::monotonicMs() >= deadline) return false;
    plat::sleepMs(1);
  }
  return true;
}

int32_t CMySocket::sendFramed(plat::Socket sock, const void* payload, int32_t len, SendProgress* progress) {
  const auto headerSize = static_cast<int32_t>(sizeof sendHeader);
  if (len <= 0) return sendAllCounted(sock, &sendHeader, headerSize, progress);

  g_logFile->writeLog(LOG_INFO, "sendPacket type  %d, len %d", sendHeader.type, len);
  if (len <= kEventRecordSize) {
    // Header and record in one send: one segment on the wire, and no byte of
    // another packet can come between them.
    uint8_t frame[sizeof(PacketHeader) + sizeof(EventRecord)];
    std::memcpy(frame, &sendHeader, sizeof sendHeader);
    std::memcpy(frame + sizeof sendHeader, payload, static_cast<size_t>(len));
    int32_t result = sendAllCounted(sock, frame, headerSize + len, progress);
    return result == headerSize + len ? len : result;
  }
  int32_t result = sendAllCounted(sock, &sendHeader, headerSize, progress);
  return result == headerSize ? sendAllCounted(sock, payload, len, progress) : result;
}

int32_t CMySocket::sendPacket(plat::Socket sock, int32_t type, int32_t value, const void* payload,
                              int32_t len) {
  SendProgress progress{0, plat::monotonicMs(), false};
  if (!lockSendsBy(progress.lastProgress + kSendStallMs)) return -1;
  int32_t result = -1;
  if (bConnected.load() != 0 && sock != plat::kInvalidSocket && sock == hSocket.load()) {
    sendHeader.type = type;
    sendHeader.value = value;
    sendHeader.length = len;
    result = sendFramed(sock, payload, len, &progress);
    // A packet that stalled, or that was cut short, ends the link: the
    // receive thread then reports it and the supervisor may connect again,
    // no later request waits on a link that carries nothing, and the
    // platform never misreads a stream out of step with its frames.
    int32_t whole = len <= 0 ? static_cast<int32_t>(sizeof sendHeader) : len;
    if (result != whole && progress.stalled) stalledSocket.store(sock);
    if (result != whole && (progress.stalled || progress.sent > 0)) plat::sys().shutdownBoth(sock);
  }
  sendLock.unlock();
  return result;
}
