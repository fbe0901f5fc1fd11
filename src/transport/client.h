// The threads, the locks and their order, how a close proceeds and who owns
// what: docs/architecture.md.
//
// The client: the library's one connection to the platform. It brings one
// link (CLink) up at a time and takes it down again, runs each link's
// receive and output threads, and keeps the CID dictionary across links.
#ifndef SDK4200_TRANSPORT_CLIENT_H
#define SDK4200_TRANSPORT_CLIENT_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "events/cid_dictionary.h"
#include "platform/platform.h"
#include "protocol/payloads.h"
#include "transport/link.h"
#include "transport/tcp_socket.h"

// A text of the form a.b.c.d, each part 0..255 in decimal; stores the
// address in host byte order.
bool parseDottedIPv4(const char* text, uint32_t* ipv4);

// What a connect asks of its caller while it waits for the socket: whether
// the attempt is still wanted (false ends it before the link is up).
struct ConnectAttempt {
  bool (*stillWanted)(uint32_t token);
  uint32_t token;
  bool wanted() const { return stillWanted(token); }
};

// CSocketClt: the client, the one connection to the platform (g_client),
// built on the socket primitives of CMySocket.
class CSocketClt : public CMySocket {
 public:
  // lifecycleLock orders connect and close with the caller's own life
  // cycle (init, uninit); it outlives this object.
  explicit CSocketClt(plat::Lock& lifecycleLock);
  ~CSocketClt() override;

  // 1 when the link is up: connected within timeout seconds, the threads
  // started and the connected message delivered. 0 when already connected,
  // the attempt is not (or no longer) wanted, the ip text is null, longer
  // than 24 characters or not a dotted address (nothing is then changed),
  // or the attempt fails (the address stays stored for the supervisor).
  int connectServer(const char* ip, int32_t port, int32_t timeout, const ConnectAttempt& attempt);

  // Closes the link and releases what it held. When called on one of the
  // link's own threads, or from inside the host's callback, it does not wait
  // for a thread that cannot finish meanwhile. why names the cause for the
  // log ("disconnect", "uninit", ...).
  void disconnectServer(const char* why);

  // ---- The CID dictionary -------------------------------------------------
  // Each refuses (0) while the link is down or with a null key.
  int addCidInfo(const char* key, const CidRecord& record) {
    return bConnected.load() != 0 && key && cidMap.store(key, record) ? 1 : 0;
  }
  int findCidInfo(const char* key, CidRecord* out) {
    return bConnected.load() != 0 && key && cidMap.find(key, out) ? 1 : 0;
  }
  int removeCidInfo(const char* key) { return bConnected.load() != 0 && key && cidMap.remove(key) ? 1 : 0; }
  // The three upper-case hex digits of eventCode & 0x0FFF, in cidCodeText.
  const char* formatCidCode(const uint8_t* code) { return formatCidCodeText(code, cidCodeText); }
  // One "cidinfo" message per entry, in key order: 0 while the link is down.
  int queryCidInfo();

  std::atomic<int32_t> idleTicks;  // link checks since a header was last accepted

  // The process is ending (its other threads are gone): nothing of the link
  // is closed or released any more.
  void leaveToSystem() { processEnding_.store(true); }

  // ---- Thread bodies ----------------------------------------------------------
  void ReadThread(CLink& link);
  void OutDataThread(CLink& link);

 private:
  // Under the lifecycle lock.
  // why nullptr: the link's end is logged already, or it never came up.
  void closeCurrentLink(const char* why);
  bool startThreads(const std::shared_ptr<CLink>& link);
  void closeLinkSocket(CLink& link);
  void wakeLinkSocket(CLink& link);
  bool takeLinkDown(CLink& link);
  static void reportLinkDown(CLink& link);
  static int reportLinkUp(CLink& link);
  // nullptr when connected, else why not.
  const char* waitForConnection(plat::Socket s, const ConnectAttempt& attempt, int32_t timeout);

  plat::Lock& lifecycleLock_;
  // Set when the process ends with the library loaded: the destructor then
  // leaves the link to the system.
  std::atomic<bool> processEnding_;

  // The current link's resources (Connected, or Lost until the next close
  // or connect releases them). Written under the lifecycle lock.
  std::shared_ptr<CLink> currentLink_;
  // The link that is up, if any: whoever takes it down first (the close or
  // the receive thread) clears it and, with it, bConnected.
  std::atomic<CLink*> liveLink_;

  CidDictionary cidMap;  // with its lock; its entries outlive every link
  char cidCodeText[64];  // formatCidCode's text
};

#endif  // SDK4200_TRANSPORT_CLIENT_H
