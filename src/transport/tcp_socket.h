// The socket primitives: a readiness wait, a send-everything loop, a
// receive-exactly-n loop, and sendPacket, which frames and sends one packet.
// None of them closes the socket or logs a failure; the caller decides.
#ifndef SDK4200_TRANSPORT_TCP_SOCKET_H
#define SDK4200_TRANSPORT_TCP_SOCKET_H

#include <atomic>
#include <cstdint>

#include "platform/platform.h"
#include "protocol/wire.h"

struct ServerAddress {
  uint32_t ipv4;  // host byte order
  uint16_t port;
};

// CMySocket: the TCP socket of the client and its primitives (wait, send,
// framed send); the base of CSocketClt.
class CMySocket {
 public:
  CMySocket();
  virtual ~CMySocket() = default;
  CMySocket(const CMySocket&) = delete;
  CMySocket& operator=(const CMySocket&) = delete;

  // 1 when sock became ready (writable with forWrite, else readable) within
  // the time; 0 on a time-out or an error. Part of CMySocket's interface,
  // though the receive pump waits through the platform layer, which tells a
  // time-out from an error.
  int waitSocket(plat::Socket sock, int32_t seconds, int32_t microseconds, int forWrite);

  // Sends all len bytes: len on success, a value <= 0 on failure (-1 for
  // len <= 0). A send that makes no progress for kSendStallMs, or that is
  // still waiting when the link goes down, fails with -1. Part of
  // CMySocket's interface, though sendPacket frames its own sends.
  int32_t sendAll(plat::Socket sock, const void* buf, int32_t len);

  // Frames and sends one packet: -1 when the link is down or sock is not the
  // link's socket; otherwise the result of sending the payload (len), or of
  // the header alone (17) when there is no payload. Each packet leaves whole.
  // The wait for another sender counts against the same stall limit, and a
  // packet that cannot leave whole within it ends the link.
  int32_t sendPacket(plat::Socket sock, int32_t type, int32_t value, const void* payload, int32_t len);

  static constexpr uint64_t kSendStallMs = 5000;

  PacketHeader sendHeader;            // magic preset; written under sendLock
  std::atomic<plat::Socket> hSocket;  // the link's socket, -1 when none; changed under sendLock
  ServerAddress serverAddr;           // written by connect under the lifecycle lock
  char szServerIp[25];                // empty until the first connect; never emptied after
  int32_t nServerPort;                // written with szServerIp
  std::atomic<int32_t> bConnected;    // 1 while the link is up
  // The socket that a stalled send shut, so that its receive thread can say
  // why the link ended; cleared under sendLock when a new link's socket is set.
  std::atomic<plat::Socket> stalledSocket{plat::kInvalidSocket};

 protected:
  // Serialises senders, so that a header and its payload leave back to back;
  // the socket is closed only under it, so no send uses a closed handle.
  plat::Lock sendLock;

 private:
  struct SendProgress {
    int32_t sent;           // bytes of the packet that have left
    uint64_t lastProgress;  // when a byte last left (or the request began)
    bool stalled;           // nothing left for kSendStallMs
  };
  int32_t sendAllCounted(plat::Socket sock, const void* buf, int32_t len, SendProgress* progress);
  int32_t sendFramed(plat::Socket sock, const void* payload, int32_t len, SendProgress* progress);
  // Takes sendLock unless the link goes down or no other sender lets it go
  // by deadline.
  bool lockSendsBy(uint64_t deadline);
};

#endif  // SDK4200_TRANSPORT_TCP_SOCKET_H
