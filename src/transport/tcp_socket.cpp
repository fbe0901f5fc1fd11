/*
 * Turns the platform layer's wait and send results into the plain integers the callers test. A
 * packet goes from sendFramed through one or two sendAll calls that share one SendProgress, so its
 * byte count and stall clock run on from header to payload. The caller fills in that struct first,
 * since nothing here resets it.
 */
#include "transport/tcp_socket.h"

#include <cstring>

int CMySocket::waitSocket(plat::Socket sock, int32_t seconds, int32_t microseconds, int forWrite) {
  if (sock == plat::kInvalidSocket) return 0;
  // Widened before multiplying: 3,000,000 s is 3,000,000,000 ms, past 32 bits. Less than 1000
  // microseconds rounds down to 0 ms.
  int64_t ms = static_cast<int64_t>(seconds) * 1000 + microseconds / 1000;
  if (ms < 0) ms = 0;
  if (ms > 0x7fffffff) ms = 0x7fffffff;
  plat::WaitResult r = forWrite ? plat::sys().waitWritable(sock, static_cast<int>(ms))
                                : plat::sys().waitReadable(sock, static_cast<int>(ms));
  return r == plat::WaitResult::Ready ? 1 : 0;
}

int32_t CMySocket::sendAll(plat::Socket sock, const void* buf, int32_t len, SendProgress* progress,
                           const std::atomic<bool>* stop) {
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
      if (progress->sharedProgress) progress->sharedProgress->store(progress->lastProgress);
      continue;
    }
    if (r.outcome == plat::IoOutcome::Closed) return 0;
    // The system gave up within the send itself, perhaps with part of the
    // data gone: as a stall, the packet cannot be finished.
    if (r.outcome == plat::IoOutcome::TimedOut) {
      progress->stalled = true;
      return -1;
    }
    // Reached only when a wait sent nothing, so a set stop does not interrupt a send whose bytes
    // still flow.
    if (r.outcome == plat::IoOutcome::Error || (stop && stop->load())) return -1;
    if (plat::monotonicMs() - progress->lastProgress >= kSendStallMs) {
      progress->stalled = true;
      return -1;
    }
  }
  return done;
}

int32_t CMySocket::sendFramed(plat::Socket sock, const PacketHeader& header, const void* payload, int32_t len,
                              SendProgress* progress, const std::atomic<bool>* stop) {
  const auto headerSize = static_cast<int32_t>(sizeof header);
  if (len <= 0) return sendAll(sock, &header, headerSize, progress, stop);
  if (len <= kEventRecordSize) {
    uint8_t frame[sizeof(PacketHeader) + sizeof(EventRecord)];
    std::memcpy(frame, &header, sizeof header);
    std::memcpy(frame + sizeof header, payload, static_cast<size_t>(len));
    int32_t result = sendAll(sock, frame, headerSize + len, progress, stop);
    // Callers count payload only: with a 17-byte header and len 100, 117 becomes 100, while 0 or
    // -1 passes through.
    return result == headerSize + len ? len : result;
  }
  int32_t result = sendAll(sock, &header, headerSize, progress, stop);
  // The payload follows only a complete header.
  return result == headerSize ? sendAll(sock, payload, len, progress, stop) : result;
}
