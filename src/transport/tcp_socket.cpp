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

int32_t CMySocket::sendAllCounted(plat::Socket sock, const void* buf, int32_t len, int32_t* sent) {
  *sent = 0;
  if (len <= 0) return -1;
  const auto* p = static_cast<const uint8_t*>(buf);
  uint64_t lastProgress = plat::monotonicMs();
  while (*sent < len) {
    // Short waits, so that a close is noticed while the peer reads nothing.
    plat::IoResult r = plat::sys().sendSome(sock, p + *sent, len - *sent, 100);
    if (r.outcome == plat::IoOutcome::Ok) {
      *sent += r.n;
      lastProgress = plat::monotonicMs();
      continue;
    }
    if (r.outcome == plat::IoOutcome::Closed) return 0;
    if (r.outcome == plat::IoOutcome::Error) return -1;
    if (bConnected.load() == 0 || plat::monotonicMs() - lastProgress >= kSendStallMs) return -1;
  }
  return *sent;
}

int32_t CMySocket::sendAll(plat::Socket sock, const void* buf, int32_t len) {
  int32_t sent;
  return sendAllCounted(sock, buf, len, &sent);
}

int32_t CMySocket::sendPacket(plat::Socket sock, int32_t type, int32_t value, const void* payload,
                              int32_t len) {
  plat::LockGuard guard(sendLock);
  if (bConnected.load() == 0 || sock == plat::kInvalidSocket || sock != hSocket.load()) return -1;
  sendHeader.type = type;
  sendHeader.value = value;
  sendHeader.length = len;
  int32_t sent = 0;
  if (len <= 0) {
    int32_t result = sendAllCounted(sock, &sendHeader, static_cast<int32_t>(sizeof sendHeader), &sent);
    if (result <= 0 && sent > 0) plat::sys().shutdownBoth(sock);
    return result;
  }

  g_logFile->writeLog(LOG_INFO, "sendPacket type  %d, len %d", type, len);
  int32_t result;
  if (len <= kEventRecordSize) {
    // Header and record in one send: one segment on the wire, and no byte of
    // another packet can come between them.
    uint8_t frame[sizeof(PacketHeader) + sizeof(EventRecord)];
    std::memcpy(frame, &sendHeader, sizeof sendHeader);
    std::memcpy(frame + sizeof sendHeader, payload, static_cast<size_t>(len));
    int32_t total = static_cast<int32_t>(sizeof sendHeader) + len;
    result = sendAllCounted(sock, frame, total, &sent);
    if (result == total) result = len;
  } else {
    int32_t headerSent = 0;
    sendAllCounted(sock, &sendHeader, static_cast<int32_t>(sizeof sendHeader), &headerSent);
    result = sendAllCounted(sock, payload, len, &sent);
    sent += headerSent;
  }
  // A packet cut short leaves the stream out of step with its frames: end
  // the link, so that the receive thread reports it and the supervisor may
  // connect again, rather than let the platform misread what follows.
  if (result != len && sent > 0) plat::sys().shutdownBoth(sock);
  return result;
}
