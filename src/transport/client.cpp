// Connect and close of the one link, and the life of its threads.
//
// Locks: connectServer and disconnectServer run under the lifecycle lock;
// under it they take the send lock or a link's socket lock only for a
// few instructions, and the delivery lock only by a bounded try. The
// connected message is delivered after the lifecycle lock is released.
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
// A close with nothing to report tests with this whether a callback keeps
// the delivery lock, before it waits for the output thread.
constexpr uint32_t kBriefLockWaitMs = 100;

size_t boundedLength(const char* s, size_t limit) {
  size_t n = 0;
  while (n < limit && s[n] != '\0') ++n;
  return n;
}

// Waits on the link's closer event until done() or kThreadWaitMs.
template <class Done>
void waitAsCloser(CLink& link, Done done) {
  uint64_t deadline = plat::monotonicMs() + kThreadWaitMs;
  for (;;) {
    if (done()) return;
    uint64_t now = plat::monotonicMs();
    if (now >= deadline) return;
    link.closerWake.wait(static_cast<uint32_t>(deadline - now));
  }
}

void waitForExit(CLink& link, const std::atomic<int32_t>& exited) {
  waitAsCloser(link, [&] { return exited.load() != 0; });
}

// Until the receive thread has closed its socket (or ended).
void waitForInputEnd(CLink& link) {
  waitAsCloser(link, [&] { return link.inputEnded.load() || link.readExited.load() != 0; });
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
    exited.store(1);
    return false;
  }
  return true;
}

}  // namespace

void waitAtGate(CLink& link) {
  plat::Event& wake = t_linkThread.role == LinkThreadRole::Receive ? link.receiveWake : link.outputWake;
  for (;;) {
    LinkPhase p = link.phase.load();
    if (p == LinkPhase::Open || p == LinkPhase::Ended || link.stopRequested.load()) return;
    wake.wait(50);
  }
}

void logLinkEnd(CLink& link, const char* why) {
  if (!link.endLogged.exchange(true)) g_logFile->writeLog(LOG_INFO, "link ended: %s", why);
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

CSocketClt::CSocketClt(plat::Lock& lifecycleLock)
    : idleTicks(0), lifecycleLock_(lifecycleLock), processEnding_(false), liveLink_(nullptr) {
  std::memset(cidCodeText, 0, sizeof cidCodeText);
}

CSocketClt::~CSocketClt() {
  if (!processEnding_.load()) disconnectServer("unload");
}

const char* CSocketClt::waitForConnection(plat::Socket s, const ConnectAttempt& attempt, int32_t timeout) {
  plat::ConnectState state = plat::sys().connectStart(s, serverAddr.ipv4, serverAddr.port);
  uint64_t waitMs = timeout > 0 ? static_cast<uint64_t>(timeout) * 1000u : 0u;
  uint64_t deadline = plat::monotonicMs() + waitMs;
  // Waits in short slices, so that an attempt no longer wanted ends at once
  // instead of finding the lifecycle lock held for the whole time-out.
  while (state == plat::ConnectState::Pending) {
    uint64_t now = plat::monotonicMs();
    uint64_t left = deadline > now ? deadline - now : 0;
    state = plat::sys().waitConnected(s, static_cast<int>(left < 50 ? left : 50));
    if (state == plat::ConnectState::Pending && left == 0) return "timed out";
    if (state == plat::ConnectState::Pending && !attempt.wanted()) return "given up";
  }
  return state == plat::ConnectState::Connected ? nullptr : "refused";
}

namespace {

int connectFailed(const char* why, const char* ip, int32_t port) {
  g_logFile->writeLog(LOG_INFO, "connectServer failed: %s, %.31s:%d", why, ip ? ip : "", port);
  return 0;
}

}  // namespace

int CSocketClt::connectServer(const char* ip, int32_t port, int32_t timeout, const ConnectAttempt& attempt) {
  std::shared_ptr<CLink> link;
  {
    plat::LockGuard life(lifecycleLock_);
    if (bConnected.load() != 0) return connectFailed("already connected", ip, port);
    if (!attempt.wanted()) return connectFailed("given up", ip, port);
    uint32_t address;
    if (!ip || boundedLength(ip, sizeof szServerIp) >= sizeof szServerIp || !parseDottedIPv4(ip, &address))
      return connectFailed("not a dotted address", ip, port);

    closeCurrentLink(nullptr);  // a lost link's resources go before new ones are set up
    idleTicks.store(0);
    std::memset(szServerIp, 0, sizeof szServerIp);
    std::memcpy(szServerIp, ip, std::strlen(ip));
    nServerPort = port;
    serverAddr = {address, static_cast<uint16_t>(port & 0xFFFF)};

    plat::Socket s = plat::sys().tcpSocket();
    if (s == plat::kInvalidSocket) return connectFailed("no socket", ip, port);
    const char* why =
        plat::sys().setNonBlocking(s, true) ? waitForConnection(s, attempt, timeout) : "no socket";
    if (!why && !plat::sys().setNonBlocking(s, false)) why = "no socket";
    if (why) {
      plat::sys().closeSocket(s);
      return connectFailed(why, ip, port);
    }
    plat::sys().setReceiveBuffer(s, kReceiveBufferSize);
    plat::testPoint(plat::TestPoint::ConnectSocketReady);

    link.reset(new (std::nothrow) CLink(s));
    if (!link) {
      plat::sys().closeSocket(s);
      return connectFailed("out of memory", ip, port);
    }
    // From here the link owns the socket and closes it if we give up.
    if (!link->allocate()) return connectFailed("out of memory", ip, port);
    plat::testPoint(plat::TestPoint::ConnectBuffersAllocated);
    if (!attempt.wanted()) return connectFailed("given up", ip, port);

    currentLink_ = link;
    {
      plat::LockGuard send(sendLock);
      hSocket.store(s);
      stalledSocket.store(plat::kInvalidSocket);
    }
    liveLink_.store(link.get());
    bConnected.store(1);
    if (!startThreads(link)) {
      link->endLogged.store(true);  // it never came up: the connect failed
      closeCurrentLink(nullptr);
      return connectFailed("no thread", ip, port);
    }
  }

  // Delivered with the lifecycle lock released: a callback on another thread
  // that connects or closes meanwhile must not deadlock against this one.
  plat::testPoint(plat::TestPoint::ConnectBeforeReportUp);
  int up = reportLinkUp(*link);
  g_logFile->writeLog(LOG_INFO, "connectServer ok");
  g_logFile->writeLog(LOG_INFO, "connectServer hReadThread  %d, hOutDataThreadHandle %d", link->hReadThread,
                      link->hOutDataThreadHandle);
  LinkPhase reported = LinkPhase::ReportedUp;
  link->phase.compare_exchange_strong(reported, LinkPhase::Open);  // an ended link stays ended
  link->receiveWake.signal();
  link->outputWake.signal();
  return up;
}

bool CSocketClt::startThreads(const std::shared_ptr<CLink>& link) {
  if (!startLinkThread(this, link, readThreadEntry, "sdk4200-recv", link->readExited, &link->hReadThread))
    return false;
  link->readStarted.store(true);
  return startLinkThread(this, link, outDataThreadEntry, "sdk4200-output", link->outDataExited,
                         &link->hOutDataThreadHandle);
}

void CSocketClt::disconnectServer(const char* why) {
  plat::LockGuard life(lifecycleLock_);
  closeCurrentLink(why);
}

bool CSocketClt::takeLinkDown(CLink& link) {
  CLink* expected = &link;
  if (!liveLink_.compare_exchange_strong(expected, nullptr)) return false;
  bConnected.store(0);
  return true;
}

void CSocketClt::closeCurrentLink(const char* why) {
  std::shared_ptr<CLink> link = currentLink_;
  if (!link) return;
  if (why) logLinkEnd(*link, why);
  if (takeLinkDown(*link)) idleTicks.store(0);
  link->stopRequested.store(true);
  link->receiveWake.signal();
  link->outputWake.signal();
  link->eventFifo.wakeWriter();
  wakeLinkSocket(*link);
  plat::testPoint(plat::TestPoint::CloseLinkTaken);

  bool inCallback = inHostCallback();
  bool onReceive = t_linkThread.link == link.get() && t_linkThread.role == LinkThreadRole::Receive;
  bool onOutput = t_linkThread.link == link.get() && t_linkThread.role == LinkThreadRole::Output;
  // The receive thread leaves its loop at once and closes its socket; what
  // it has left to do is to report the end, for which it needs the
  // delivery lock.
  if (!onReceive && link->readStarted.load()) waitForInputEnd(*link);

  // Report the end here unless the receive thread has; a delivery elsewhere
  // that keeps the lock past the bound (a callback inside the host that
  // does not return) means that the end goes unreported. Either way nothing
  // of this link reaches the host once this returns.
  bool reportNow = link->phase.load() != LinkPhase::Ended && deliveryAdmitted(DeliveryRule::WhileInitialised);
  bool lockFree = withDeliveryLock(
      inCallback ? 0 : (reportNow ? kThreadWaitMs : kBriefLockWaitMs),
      [](void* c) { reportLinkDown(*static_cast<CLink*>(c)); }, link.get());
  link->phase.store(LinkPhase::Ended);

  // The output thread, vetoed from here on, ends unless it is inside the
  // host's callback; one that is (the lock was not to be had) is not waited
  // for, since it can deliver nothing more.
  if (!inCallback && !onOutput && lockFree) waitForExit(*link, link->outDataExited);
  // A receive thread closes its socket itself; one that never ran cannot.
  if (!link->readStarted.load()) closeLinkSocket(*link);
  currentLink_.reset();
}

void CSocketClt::wakeLinkSocket(CLink& link) {
  plat::LockGuard guard(link.socketLock);
  if (link.fdOpen) plat::sys().shutdownBoth(link.sock);
}

void CSocketClt::closeLinkSocket(CLink& link) {
  if (link.socketClosed.exchange(true)) return;
  wakeLinkSocket(link);  // a sender stalled under the send lock gives up
  {
    plat::LockGuard send(sendLock);
    plat::Socket expected = link.sock;
    hSocket.compare_exchange_strong(expected, plat::kInvalidSocket);
  }
  plat::LockGuard guard(link.socketLock);
  plat::sys().closeSocket(link.sock);
  link.fdOpen = false;
}

int CSocketClt::reportLinkUp(CLink& link) {
  struct Report {
    CLink& link;
    bool up;
  } report{link, false};
  runUnderDeliveryLock(
      [](void* r) {
        auto& report = *static_cast<Report*>(r);
        LinkPhase starting = LinkPhase::Starting;
        // Fails when the link was closed before it could be reported up.
        report.up = report.link.phase.compare_exchange_strong(starting, LinkPhase::ReportedUp);
        if (report.up) deliverSystem(DeliveryRule::CallbackOnly, nullptr, 1);
      },
      &report);
  return report.up ? 1 : 0;
}

// Under the delivery lock: exactly one end-of-link message per link that
// was reported up, whoever notices the end first.
void CSocketClt::reportLinkDown(CLink& link) {
  LinkPhase before = link.phase.exchange(LinkPhase::Ended);
  if (before == LinkPhase::ReportedUp || before == LinkPhase::Open)
    deliverSystem(DeliveryRule::WhileInitialised, nullptr, 0);
}
