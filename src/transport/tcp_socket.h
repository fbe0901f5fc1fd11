// The socket primitives: a readiness wait, a send-everything loop with a
// stall limit, and the framing of one packet. They keep no state of a link;
// none of them closes the socket or logs a failure: the caller decides.
#ifndef SDK4200_TRANSPORT_TCP_SOCKET_H
#define SDK4200_TRANSPORT_TCP_SOCKET_H

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "protocol/wire.h"

// CMySocket: the primitives the client sends with; the base of CSocketClt.
class CMySocket {
 public:
  CMySocket() = default;
  virtual ~CMySocket() = default;
  CMySocket(const CMySocket&) = delete;
  CMySocket& operator=(const CMySocket&) = delete;

  static constexpr uint64_t kSendStallMs = 5000;

  // How far one packet's send has got, for the stall limit and for telling
  // a packet that left in part from one that never began.
  struct SendProgress {
    int32_t sent;           // bytes of the packet that have left
    uint64_t lastProgress;  // when a byte last left (or the request began)
    bool stalled;           // nothing left for kSendStallMs
    // Where others waiting to send see the same (may be null).
    std::atomic<uint64_t>* sharedProgress;
  };

  // 1 when sock became ready (writable with forWrite, else readable) within
  // the time; 0 on a time-out or an error. The receive pump waits through
  // the platform layer instead, which tells a time-out from an error.
  static int waitSocket(plat::Socket sock, int32_t seconds, int32_t microseconds, int forWrite);

  // Sends all len bytes: len on success, a value <= 0 on failure (-1 for
  // len <= 0). A send that makes no progress for kSendStallMs fails with -1
  // and marks the progress stalled; so does one still waiting when `stop`
  // (if given) is set.
  static int32_t sendAll(plat::Socket sock, const void* buf, int32_t len, SendProgress* progress,
                         const std::atomic<bool>* stop = nullptr);

  // Sends header and payload (len bytes, none when len <= 0) back to back:
  // len, or 17 for a bare header, when all of it left; otherwise what
  // sendAll returned. A packet of at most a header and one record goes out
  // in one send, so that nothing can come between its parts.
  static int32_t sendFramed(plat::Socket sock, const PacketHeader& header, const void* payload, int32_t len,
                            SendProgress* progress, const std::atomic<bool>* stop);
};

#endif  // SDK4200_TRANSPORT_TCP_SOCKET_H
