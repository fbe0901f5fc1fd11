// Connect and close of the one link, and the life of its threads.
//
// Locks: connectServer and the first half of a close (detachLink) run under
// the lifecycle lock; under it they take the send lock or a link's socket
// lock only for a few instructions, and never the delivery lock. The
// connected message, the end-of-link message and every wait for a link's
// threads come with the lifecycle lock released, so that no host code runs
// under a lock that an export takes.
#include "transport/client.h"

#include <cstring>
#include <new>

#include "host/delivery.h"
#include "log/log_file.h"
#include "platform/test_points.h"
#include "transport/link_thread.h"

thread_local LinkThreadIdentity t_linkThread = {nullptr, LinkThreadRole::None};

namespace {

constexpr int32_t kReceiveBufferSize = 0x800000;
constexpr uint32_t kThreadWaitMs = 2000;  // for each of the two threads at a close
// A close tests with this whether a callback keeps the delivery lock,
// before it waits for the output thread.
constexpr uint32_t kBriefLockWaitMs = 100;
// Earlier links a connect finishes before it brings its own up: one, unless
// other connects keep bringing links up and losing them meanwhile.
constexpr int kConnectRounds = 4;

size_t boundedLength(const char* s, size_t limit) {
  size_t n = 0;
  while (n < limit && s[n] != '\0') ++n;
  return n;
}

// Waits on the link's closer event until done() or ms. A close and a
// connect may both finish one link, so a waiter that is done passes the
// wake-up on to the other.
template <class Done>
bool waitAsCloser(CLink& link, uint32_t ms, Done done) {
  uint64_t deadline = plat::monotonicMs() + ms;
  for (;;) {
    if (done()) {
      link.closerWake.signal();
      return true;
    }
    uint64_t now = plat::monotonicMs();
    if (now >= deadline) return false;
    link.closerWake.wait(static_cast<uint32_t>(deadline - now));
  }
}

struct ThreadStart : plat::FromSystemAllocator {
  ThreadStart(CSocketClt* c, std::shared_ptr<CLink> l) : client(c), link(std::move(l)) {}
  CSocketClt* client;
  std::shared_ptr<CLink> link;  // the thread's own reference
};

void readThreadEntry(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->client->ReadThread(*start->link);
}

void outDataThreadEntry(void* arg) {
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  start->client->OutDataThread(*start->link);
}

// The exit flag drops before the thread exists, so that a close in the
// window before it runs still waits for it.
bool startLinkThread(CSocketClt* client, const std::shared_ptr<CLink>& link, plat::ThreadFn entry,
                     const char* name, std::atomic<int32_t>& exited, int32_t* threadNumber) {
  exited.store(0);
  auto* start = new (std::nothrow) ThreadStart(client, link);
  if (!start || !plat::sys().startThread(entry, start, name, threadNumber)) {
    delete start;
    link->markEnded(exited);
    return false;
  }
  return true;
}

int connectFailed(const char* why, const char* ip, int32_t port) {
  g_logFile->writeLog(LOG_INFO, "connectServer failed: %s, %.31s:%d", why, ip ? ip : "", port);
  return 0;
}

}  // namespace

bool endLinkPhase(CLink& link) {
  LinkPhase before = link.phase.exchange(LinkPhase::Ended);
  if (before != LinkPhase::ReportedUp && before != LinkPhase::Open) return false;
  const char* why = link.endReason.load();
  g_logFile->writeLog(LOG_INFO, "link ended: %s", why ? why : "closed");
  return true;
}

void reportLinkEnd(HostState& host, CLink& link) {
  if (endLinkPhase(link)) deliverSystem(host, DeliveryRule::WhileInitialised, nullptr, 0);
}

void waitAtGate(CLink& link) {
  plat::Event& wake = t_linkThread.role == LinkThreadRole::Receive ? link.receiveWake : link.outputWake;
  for (;;) {
    LinkPhase p = link.phase.load();
    if (p == LinkPhase::Open || p == LinkPhase::Ended || link.stopRequested.load()) return;
    wake.wait(50);
  }
}

bool CLink::allocate() {
  machineListBuffer.reset(static_cast<char*>(plat::sys().allocate(kAnswerBufferSize)));
  areaInfoBuffer.reset(static_cast<char*>(plat::sys().allocate(kAnswerBufferSize)));
  return machineListBuffer && areaInfoBuffer && eventFifo.allocBuffer(kFifoStoreSize);
}

bool parseDottedIPv4(const char* text, uint32_t* ipv4) {
  if (!text) return false;
  uint32_t address = 0;
  const char* p = text;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && *p++ != '.') return false;
    if (*p < '0' || *p > '9') return false;
    uint32_t value = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      value = value * 10 + static_cast<uint32_t>(*p++ - '0');
      if (++digits > 3 || value > 255) return false;
    }
    address = (address << 8) | value;
  }
  if (*p != '\0') return false;
  *ipv4 = address;
  return true;
}

CSocketClt::CSocketClt(LifecycleLock& lifecycleLock, HostState& host)
    : hSocket(plat::kInvalidSocket),
      bConnected(0),
      idleTicks(0),
      nServerPort(0),
      lifecycleLock_(lifecycleLock),
      host_(host),
      processEnding_(false),
      serverAddr_{0, 0},
      liveLink_(nullptr),
      sendLink_(nullptr) {
  std::memset(szServerIp, 0, sizeof szServerIp);
  std::memset(&sendHeader, 0, sizeof sendHeader);
  std::memcpy(sendHeader.magic, kPacketMagic, sizeof kPacketMagic);
  std::memset(cidCodeText, 0, sizeof cidCodeText);
}

CSocketClt::~CSocketClt() {
  if (!processEnding_.load()) disconnectServer("unload");
}

const char* CSocketClt::waitForConnection(plat::Socket s, const ConnectAttempt& attempt, int32_t timeout) {
  plat::ConnectState state = plat::sys().connectStart(s, serverAddr_.ipv4, serverAddr_.port);
  uint64_t waitMs = timeout > 0 ? static_cast<uint64_t>(timeout) * 1000u : 0u;
  uint64_t deadline = plat::monotonicMs() + waitMs;
  // Waits in short slices, so that an attempt no longer wanted ends at once
  // instead of keeping the lifecycle lock for the whole time-out.
  while (state == plat::ConnectState::Pending) {
    uint64_t now = plat::monotonicMs();
    uint64_t left = deadline > now ? deadline - now : 0;
    state = plat::sys().waitConnected(s, static_cast<int>(left < 50 ? left : 50));
    if (state == plat::ConnectState::Pending && left == 0) return "timed out";
    if (state == plat::ConnectState::Pending && !attempt.wanted()) return "given up";
  }
  return state == plat::ConnectState::Connected ? nullptr : "refused";
}

int CSocketClt::connectServer(const char* ip, int32_t port, int32_t timeout, const ConnectAttempt& attempt) {
  std::shared_ptr<CLink> link;
  std::shared_ptr<CLink> unstarted;  // a link whose threads could not all start
  for (int round = 0; !link; ++round) {
    std::shared_ptr<CLink> earlier;
    {
      LifecycleTurn life(lifecycleLock_, attempt.byHost ? LifecycleTurn::Host : LifecycleTurn::Library);
      if (bConnected.load() != 0) return connectFailed("already connected", ip, port);
      if (!attempt.wanted()) return connectFailed("given up", ip, port);
      uint32_t address;
      if (!ip || boundedLength(ip, sizeof szServerIp) >= sizeof szServerIp || !parseDottedIPv4(ip, &address))
        return connectFailed("not a dotted address", ip, port);
      std::memset(szServerIp, 0, sizeof szServerIp);
      std::memcpy(szServerIp, ip, std::strlen(ip));
      nServerPort = port;
      serverAddr_ = {address, static_cast<uint16_t>(port & 0xFFFF)};

      if (currentLink_) {
        // A lost link, or one a close is finishing: its resources go, and
        // its end is told, before a new link is set up and reported up.
        if (round == kConnectRounds) return connectFailed("busy", ip, port);
        earlier = currentLink_;
        requestEnd(*earlier, nullptr);
      } else {
        link = bringUp(timeout, attempt, &unstarted);
        if (!link && !unstarted) return 0;  // logged
        if (unstarted) break;
      }
    }
    finishLink(std::move(earlier));
  }
  if (unstarted) {
    finishLink(std::move(unstarted));
    return connectFailed("no thread", ip, port);
  }

  // Delivered with the lifecycle lock released: a callback on another thread
  // that connects or closes meanwhile must not deadlock against this one,
  // nor wait for it.
  plat::testPoint(plat::TestPoint::ConnectBeforeReportUp);
  int up = reportLinkUp(*link);
  if (!up) connectFailed("closed before it was up", ip, port);
  LinkPhase reported = LinkPhase::ReportedUp;
  link->phase.compare_exchange_strong(reported, LinkPhase::Open);  // an ended link stays ended
  link->receiveWake.signal();
  link->outputWake.signal();
  return up;
}

std::shared_ptr<CLink> CSocketClt::bringUp(int32_t timeout, const ConnectAttempt& attempt,
                                           std::shared_ptr<CLink>* unstarted) {
  const char* ip = szServerIp;
  int32_t port = nServerPort;
  idleTicks.store(0);
  plat::Socket s = plat::sys().tcpSocket();
  if (s == plat::kInvalidSocket) return connectFailed("no socket", ip, port), nullptr;
  const char* why =
      plat::sys().setNonBlocking(s, true) ? waitForConnection(s, attempt, timeout) : "no socket";
  if (!why && !plat::sys().setNonBlocking(s, false)) why = "no socket";
  if (why) {
    plat::sys().closeSocket(s);
    return connectFailed(why, ip, port), nullptr;
  }
  plat::sys().setReceiveBuffer(s, kReceiveBufferSize);
  // Each packet goes out in one send: a request must not wait a round trip
  // for the acknowledgement of the heartbeat or request before it.
  plat::setNoDelay(s);
  plat::testPoint(plat::TestPoint::ConnectSocketReady);

  std::shared_ptr<CLink> link(new (std::nothrow) CLink(s));
  if (!link) {
    plat::sys().closeSocket(s);
    return connectFailed("out of memory", ip, port), nullptr;
  }
  // From here the link owns the socket and closes it if we give up.
  if (!link->allocate()) return connectFailed("out of memory", ip, port), nullptr;
  plat::testPoint(plat::TestPoint::ConnectBuffersAllocated);
  if (!attempt.wanted()) return connectFailed("given up", ip, port), nullptr;

  currentLink_ = link;
  if (!startThreads(link)) {
    requestEnd(*link, nullptr);
    *unstarted = std::move(link);
    return nullptr;
  }
  {
    plat::LockGuard send(sendLock);
    hSocket.store(s);
    sendLink_ = link.get();
  }
  liveLink_.store(link.get());
  bConnected.store(1);
  return link;
}

bool CSocketClt::startThreads(const std::shared_ptr<CLink>& link) {
  if (!startLinkThread(this, link, readThreadEntry, "sdk4200-recv", link->readExited, &link->hReadThread))
    return false;
  return startLinkThread(this, link, outDataThreadEntry, "sdk4200-output", link->outDataExited,
                         &link->hOutDataThreadHandle);
}

void CSocketClt::disconnectServer(const char* why) { finishLink(detachLink(why)); }

std::shared_ptr<CLink> CSocketClt::detachLink(const char* why) {
  LifecycleTurn life(lifecycleLock_, LifecycleTurn::Library);  // the caller's turn, taken again
  std::shared_ptr<CLink> link = currentLink_;
  if (link) requestEnd(*link, why);
  return link;
}

std::shared_ptr<CLink> CSocketClt::detachSilentLink(int32_t silenceLimit) {
  LifecycleTurn life(lifecycleLock_, LifecycleTurn::Library);
  std::shared_ptr<CLink> link = currentLink_;
  // A receive thread held back by a slow host has bytes waiting; one at
  // its link's end delivers what it has, then reports the end itself. A
  // link whose queue still holds records is closed once the host has taken
  // them: they arrived, and the close would drop them.
  if (!link || link->heldBack.load() || link->inputEnded.load() || idleTicks.load() < silenceLimit ||
      link->eventFifo.hasData())
    return nullptr;
  requestEnd(*link, "silence limit");
  return link;
}

void CSocketClt::requestEnd(CLink& link, const char* why) {
  if (why) link.noteEnd(why);
  if (takeLinkDown(link)) idleTicks.store(0);
  link.stopRequested.store(true);
  link.receiveWake.signal();
  link.outputWake.signal();
  link.eventFifo.wakeWriter();
  link.wakeSocket();
  plat::testPoint(plat::TestPoint::CloseLinkTaken);
}

void CSocketClt::finishLink(std::shared_ptr<CLink> link) {
  if (!link) return;
  if (processEnding_.load()) return;
  plat::testPoint(plat::TestPoint::CloseLinkDetached);
  bool inCallback = inHostCallback(host_);
  bool ownThread = t_linkThread.link == link.get();
  if (!inCallback && !ownThread) {
    // The receive thread closes the socket and reports the end; a callback
    // elsewhere that keeps the delivery lock past the bound holds it, and
    // the end is then given up.
    if (!waitAsCloser(*link, kThreadWaitMs, [&] { return link->readExited.load() != 0; })) {
      // Given up: the link says nothing more, not even its end, once this
      // close has returned.
      endLinkPhase(*link);
    } else if (withDeliveryLock(
                   host_, kBriefLockWaitMs, [](void*) {}, nullptr)) {
      // No callback keeps the lock: the output thread can leave.
      waitAsCloser(*link, kThreadWaitMs, [&] { return link->outDataExited.load() != 0; });
    }
  } else {
    // This thread is one of the link's own, or holds the delivery lock that
    // they may be waiting for: it cannot wait for them, and reports the end
    // itself (inside the callback, when it runs in one).
    struct End {
      HostState& host;
      CLink& link;
    } end{host_, *link};
    if (!withDeliveryLock(
            host_, inCallback ? 0 : kThreadWaitMs,
            [](void* e) { reportLinkEnd(static_cast<End*>(e)->host, static_cast<End*>(e)->link); }, &end))
      endLinkPhase(*link);
  }
  // Counted as a host's call: a supervisor's attempt under way gives way,
  // so that a close made inside a callback does not wait out its time-out.
  LifecycleTurn life(lifecycleLock_, LifecycleTurn::Host);
  if (currentLink_ == link) currentLink_.reset();
}

void CSocketClt::forgetAfterFork() {
  if (CLink* link = currentLink_.get()) {
    if (link->socketOpen) plat::sys().closeSocket(link->sock);
    link->socketOpen = false;
  }
  currentLink_.reset();  // the parent's threads keep their references, never dropped here
  liveLink_.store(nullptr);
  bConnected.store(0);
  hSocket.store(plat::kInvalidSocket);
  sendLink_ = nullptr;
}

bool CSocketClt::takeLinkDown(CLink& link) {
  CLink* expected = &link;
  if (!liveLink_.compare_exchange_strong(expected, nullptr)) return false;
  bConnected.store(0);
  return true;
}

void CSocketClt::closeLinkSocket(CLink& link) {
  link.wakeSocket();  // a sender stalled under the send lock gives up
  {
    plat::LockGuard send(sendLock);
    if (sendLink_ == &link) {
      hSocket.store(plat::kInvalidSocket);
      sendLink_ = nullptr;
    }
  }
  link.closeSocket();
}

bool CSocketClt::lockSendsBy(uint64_t deadline) {
  // Senders hold the lock for a packet's copy into the send buffer, unless
  // the peer has stopped reading; the slices keep the test of the link and
  // of the deadline close.
  while (!sendLock.tryLock()) {
    if (bConnected.load() == 0 || plat::monotonicMs() >= deadline) return false;
    plat::sleepMs(1);
  }
  return true;
}

int32_t CSocketClt::sendPacket(plat::Socket sock, int32_t type, int32_t value, const void* payload,
                               int32_t len) {
  SendProgress progress{0, plat::monotonicMs(), false};
  if (!lockSendsBy(progress.lastProgress + kSendStallMs)) return -1;
  int32_t result = -1;
  if (bConnected.load() != 0 && sock != plat::kInvalidSocket && sock == hSocket.load() && sendLink_) {
    sendHeader.type = type;
    sendHeader.value = value;
    sendHeader.length = len;
    if (len > 0) g_logFile->writeLog(LOG_INFO, "sendPacket type  %d, len %d", type, len);
    result = sendFramed(sock, sendHeader, payload, len, &progress, &sendLink_->stopRequested);
    // A packet that stalled, or that was cut short, ends the link: the
    // receive thread then reports it and the supervisor may connect again,
    // no later request waits on a link that carries nothing, and the
    // platform never misreads a stream out of step with its frames.
    int32_t whole = len <= 0 ? static_cast<int32_t>(sizeof sendHeader) : len;
    if (result != whole && progress.stalled) sendLink_->noteEnd("send stalled");
    if (result != whole && (progress.stalled || progress.sent > 0)) plat::sys().shutdownBoth(sock);
  }
  sendLock.unlock();
  return result;
}

int CSocketClt::reportLinkUp(CLink& link) {
  struct Report {
    HostState& host;
    CLink& link;
    bool up;
  } report{host_, link, false};
  runUnderDeliveryLock(
      host_,
      [](void* r) {
        auto& report = *static_cast<Report*>(r);
        LinkPhase starting = LinkPhase::Starting;
        // Fails when the link was closed before it could be reported up.
        report.up = report.link.phase.compare_exchange_strong(starting, LinkPhase::ReportedUp);
        if (!report.up) return;
        deliverSystem(report.host, DeliveryRule::CallbackOnly, nullptr, 1);
        g_logFile->writeLog(LOG_INFO, "connectServer ok");
        g_logFile->writeLog(LOG_INFO, "connectServer hReadThread  %d, hOutDataThreadHandle %d",
                            report.link.hReadThread, report.link.hOutDataThreadHandle);
      },
      &report);
  return report.up ? 1 : 0;
}
