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
#include "host/host_state.h"
#include "platform/platform.h"
#include "protocol/payloads.h"
#include "transport/lifecycle_lock.h"
#include "transport/link.h"
#include "transport/tcp_socket.h"

// A text of the form a.b.c.d, each part 0..255 in decimal; stores the
// address in host byte order.
bool parseDottedIPv4(const char* text, uint32_t* ipv4);

// What a connect asks of its caller while it waits for the socket: whether
// the attempt is still wanted (false ends it before the link is up), and
// whether it is the host's own (which waits its turn for the lifecycle lock
// as a host's call) or the supervisor's.
struct ConnectAttempt {
  bool (*stillWanted)(const void* owner, uint32_t token);
  const void* owner;
  uint32_t token;
  bool byHost;
  bool wanted() const { return stillWanted(owner, token); }
};

struct ServerAddress {
  uint32_t ipv4;  // host byte order
  uint16_t port;
};

// CSocketClt: the client, the one connection to the platform (g_client),
// built on the socket primitives of CMySocket.
class CSocketClt : public CMySocket {
 public:
  // lifecycleLock orders connect and close with the caller's own life
  // cycle (init, uninit); host is where the link's messages go. Both
  // outlive this object.
  CSocketClt(LifecycleLock& lifecycleLock, HostState& host);
  ~CSocketClt() override;

  // 1 when the link is up: connected within timeout seconds, the threads
  // started and the connected message delivered. 0 when already connected,
  // the attempt is not (or no longer) wanted, the ip text is null, longer
  // than 24 characters or not a dotted address (nothing is then changed),
  // or the attempt fails (the address stays stored for the supervisor).
  int connectServer(const char* ip, int32_t port, int32_t timeout, const ConnectAttempt& attempt);

  // Closes the link: detachLink under the lifecycle lock, then finishLink
  // with it released. why names the cause for the log ("disconnect", ...).
  void disconnectServer(const char* why);

  // The two halves of a close, for callers that hold the lifecycle lock for
  // more than the close (uninit, the supervisor). Under the lock: takes the
  // current link from the client, takes it down and asks its threads to
  // end (nullptr when there is none). With the lock released: waits,
  // bounded, for the link's end, which its receive thread reports; a thread
  // that cannot wait for that (one of the link's own, or one inside the
  // host's callback) reports the end itself.
  std::shared_ptr<CLink> detachLink(const char* why);
  void finishLink(std::shared_ptr<CLink> link);
  // detachLink for the silence limit: nullptr unless the current link is
  // silent (idleTicks at the limit, its receive thread neither held back
  // by the host nor at the link's end already, and no record left in its
  // queue for the host).
  std::shared_ptr<CLink> detachSilentLink(int32_t silenceLimit);

  // Frames and sends one packet: -1 when the link is down or sock is not the
  // link's socket; otherwise the result of sending the payload (len), or of
  // the header alone (17) when there is no payload. Each packet leaves whole
  // or ends the link: the wait for another sender counts against the same
  // stall limit, and a packet that cannot leave whole shuts the socket down.
  int32_t sendPacket(plat::Socket sock, int32_t type, int32_t value, const void* payload, int32_t len);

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

  // ---- State read across threads ---------------------------------------------
  std::atomic<plat::Socket> hSocket;  // the link's socket, -1 when none; changed under sendLock
  std::atomic<int32_t> bConnected;    // 1 while the link is up
  std::atomic<int32_t> idleTicks;     // link checks since a header was last accepted
  // Written by connect under the lifecycle lock; empty until the first
  // connect, never emptied after.
  char szServerIp[25];
  int32_t nServerPort;

  // The process is ending (its other threads are gone): nothing of the link
  // is closed or released any more.
  void leaveToSystem() { processEnding_.store(true); }

  // In a forked child, which shares the parent's socket and has none of its
  // threads: closes this process's descriptor of the socket (a shutdown
  // would end the parent's connection) and forgets the link, taking no
  // lock (another thread of the parent may have held one at the fork).
  void forgetAfterFork();

  // Gives back the dictionary's entries: for the unload, once no thread of
  // the library is left.
  void forgetDictionary() { cidMap.clear(); }

  HostState& host() { return host_; }

  // ---- Thread bodies ----------------------------------------------------------
  void ReadThread(CLink& link);
  void OutDataThread(CLink& link);

 private:
  // The connect's steps under the lifecycle lock, once no earlier link is
  // left: nullptr on failure, logged.
  // Under the lifecycle lock, with the address stored: the socket, the link
  // and its threads. nullptr on failure, logged; *unstarted is then the link
  // when its threads could not all start, for the caller to finish.
  std::shared_ptr<CLink> bringUp(int32_t timeout, const ConnectAttempt& attempt,
                                 std::shared_ptr<CLink>* unstarted);
  bool startThreads(const std::shared_ptr<CLink>& link);
  // Takes the link down for senders (liveLink_, bConnected, hSocket) and
  // asks its threads to leave; under the lifecycle lock.
  void requestEnd(CLink& link, const char* why);
  // False when a newer link is up or the link is already down.
  bool takeLinkDown(CLink& link);
  // The receive thread's last step with the socket: no sender uses it
  // from here on, and then it is closed.
  void closeLinkSocket(CLink& link);
  int reportLinkUp(CLink& link);
  // Takes sendLock unless the link goes down or no other sender lets it go
  // by deadline.
  bool lockSendsBy(uint64_t deadline);
  // nullptr when connected, else why not.
  const char* waitForConnection(plat::Socket s, const ConnectAttempt& attempt, int32_t timeout);

  LifecycleLock& lifecycleLock_;
  HostState& host_;
  std::atomic<bool> processEnding_;
  ServerAddress serverAddr_;  // written with szServerIp

  // The current link's resources (up, or lost until the next close or
  // connect finishes it). Written under the lifecycle lock.
  std::shared_ptr<CLink> currentLink_;
  // The link that is up, if any: whoever takes it down first (a close or
  // the receive thread) clears it and, with it, bConnected.
  std::atomic<CLink*> liveLink_;

  // Serialises senders, so that a header and its payload leave back to back;
  // hSocket changes only under it, so no send uses a closed handle.
  plat::Lock sendLock;
  PacketHeader sendHeader;  // magic preset; written under sendLock
  CLink* sendLink_;         // the link of hSocket; under sendLock

  CidDictionary cidMap;  // with its lock; its entries outlive every link
  char cidCodeText[64];  // formatCidCode's text
};

// The end of a link, under host's delivery lock: its phase to Ended, its
// log line and, for a link that was reported up, the end-of-link message.
// Whoever moves the phase first reports; the others find it Ended.
void reportLinkEnd(HostState& host, CLink& link);
// The same without a message: for an end that nobody is to hear of (the
// callback is gone), or that is given up because the thread that was to
// report it is held by a callback elsewhere. True when the link had been
// reported up (its log line is then written).
bool endLinkPhase(CLink& link);

#endif  // SDK4200_TRANSPORT_CLIENT_H
