// POSIX backend of the platform layer: pthreads, clock_gettime, BSD sockets.
//
// Readiness waits use poll(), not select(): a host process may hold more
// than FD_SETSIZE descriptors, and FD_SET on such a descriptor writes past
// the set.
#include "platform/platform.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace plat {

// ---- Threads -------------------------------------------------------------

namespace {

thread_local bool t_ownThread = false;

// The library's threads, joinable, so that the system itself says when one
// has left the library's code for good: the kernel clears a thread's id as
// its very last step, after every instruction of ours, which no counter of
// our own could do. A finished thread is joined (reaped) when it is found.
// Fixed storage, never destroyed: the unload handling reads it from a static
// destructor, and none of it is on the heap to outlive an unload.
constexpr int kMaxThreads = 256;
pthread_mutex_t g_threadsMutex = PTHREAD_MUTEX_INITIALIZER;  // guards the two below; a leaf
pthread_t g_threads[kMaxThreads];
int g_threadCount = 0;
std::atomic<int32_t> g_threadsStarted{0};

struct ThreadStart {
  ThreadFn fn;
  void* arg;
  char name[16];  // pthread names are limited to 15 characters
};

void* threadTrampoline(void* p) {
  ThreadStart start = *static_cast<ThreadStart*>(p);
  delete static_cast<ThreadStart*>(p);
#if defined(__linux__)
  pthread_setname_np(pthread_self(), start.name);
#endif
  t_ownThread = true;
  start.fn(start.arg);
  return nullptr;
}

// Under g_threadsMutex: joins the threads that have ended; the caller's own
// thread, which cannot join itself, stays.
void reapEnded() {
  for (int i = 0; i < g_threadCount;) {
    if (!pthread_equal(g_threads[i], pthread_self()) && pthread_tryjoin_np(g_threads[i], nullptr) == 0)
      g_threads[i] = g_threads[--g_threadCount];
    else
      ++i;
  }
}

}  // namespace

int32_t threadsRunning() {
  pthread_mutex_lock(&g_threadsMutex);
  reapEnded();
  int32_t n = g_threadCount;
  pthread_mutex_unlock(&g_threadsMutex);
  return n;
}

bool onOwnThread() { return t_ownThread; }

void pinModule() {
  // Made non-deletable: a later dlclose leaves it mapped. The handle is
  // kept, never closed.
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&pinModule), &info) != 0 && info.dli_fname)
    dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

void noteUnloadUnderLoaderLock() {}

namespace {
std::atomic<pid_t> g_ownerPid{getpid()};
}  // namespace

bool forkedChild() { return getpid() != g_ownerPid.load(); }
void adoptProcess() { g_ownerPid.store(getpid()); }

// The mark is a semaphore posted by a handler registered with the process,
// not with this library (no object handle), so that dlclose never runs it.
// The handler is the C library's own sem_post, not code of ours, and the
// semaphore lives in a page of its own that is never unmapped: the handler
// stays safe to run at exit after this library is gone. That is one page of
// address space for each load that initialised, given back with the
// process. Registered at the first init, after the library's static
// objects, it runs before their destructors at exit.
extern "C" int __cxa_atexit(void (*fn)(void*), void* arg, void* dso);

namespace {
std::atomic<sem_t*> g_exitMark{nullptr};
}  // namespace

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SDK_UNDER_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define SDK_UNDER_THREAD_SANITIZER 1
#endif

void watchProcessExit() {
#if defined(SDK_UNDER_THREAD_SANITIZER)
  // ThreadSanitizer's wrapper of exit handlers deadlocks on one registered
  // for the process: under it the end of the process waits as an unload does.
  return;
#endif
  static std::atomic<bool> watching{false};
  if (watching.exchange(true)) return;
  void* page = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return;
  auto* mark = static_cast<sem_t*>(page);
  if (sem_init(mark, 0, 0) != 0) return;
  auto post = reinterpret_cast<void (*)(void*)>(reinterpret_cast<void (*)()>(&sem_post));
  if (__cxa_atexit(post, mark, nullptr) == 0) g_exitMark.store(mark);
}

bool processExiting() {
  sem_t* mark = g_exitMark.load();
  int value = 0;
  return mark && sem_getvalue(mark, &value) == 0 && value > 0;
}

void forgetThreadsAfterFork() {
  // The parent's threads do not exist in a forked child.
  pthread_mutex_init(&g_threadsMutex, nullptr);
  g_threadCount = 0;
}

bool startThread(ThreadFn fn, void* arg, const char* name, int32_t* threadNumber) {
  auto* start = new (std::nothrow) ThreadStart;
  if (!start) return false;
  start->fn = fn;
  start->arg = arg;
  std::strncpy(start->name, name ? name : "", sizeof start->name - 1);
  start->name[sizeof start->name - 1] = '\0';

  // Registered under the lock before the thread runs, so that one in its
  // start-up window counts as running.
  pthread_mutex_lock(&g_threadsMutex);
  reapEnded();
  int rc = g_threadCount < kMaxThreads
               ? pthread_create(&g_threads[g_threadCount], nullptr, threadTrampoline, start)
               : EAGAIN;
  if (rc == 0) ++g_threadCount;
  pthread_mutex_unlock(&g_threadsMutex);
  if (rc != 0) {
    delete start;
    return false;
  }
  if (threadNumber) *threadNumber = ++g_threadsStarted;
  return true;
}

void sleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

uint64_t monotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// ---- Re-entrant lock -------------------------------------------------------

static_assert(sizeof(pthread_mutex_t) <= 64, "Lock storage too small for pthread_mutex_t");

static pthread_mutex_t* mutexOf(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}

Lock::Lock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (pthread_mutex_init(new (storage_) pthread_mutex_t, &attr) != 0) std::abort();
  pthread_mutexattr_destroy(&attr);
}

Lock::~Lock() { pthread_mutex_destroy(mutexOf(storage_)); }

void Lock::lock() {
  if (pthread_mutex_lock(mutexOf(storage_)) != 0) std::abort();
}

bool Lock::tryLock() { return pthread_mutex_trylock(mutexOf(storage_)) == 0; }

void Lock::unlock() {
  if (pthread_mutex_unlock(mutexOf(storage_)) != 0) std::abort();
}

// ---- Wake-up event -----------------------------------------------------------

namespace {

struct EventState {
  pthread_mutex_t mutex;  // guards set
  pthread_cond_t cond;    // on the monotonic clock: a change of the date never stretches a wait
  bool set;
};

EventState* eventOf(unsigned char* storage) { return reinterpret_cast<EventState*>(storage); }

}  // namespace

static_assert(sizeof(EventState) <= 128 && alignof(EventState) <= 8, "Event storage too small for its state");

Event::Event() {
  EventState* e = new (storage_) EventState;
  e->set = false;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  if (pthread_mutex_init(&e->mutex, nullptr) != 0 || pthread_cond_init(&e->cond, &attr) != 0) std::abort();
  pthread_condattr_destroy(&attr);
}

Event::~Event() {
  EventState* e = eventOf(storage_);
  pthread_cond_destroy(&e->cond);
  pthread_mutex_destroy(&e->mutex);
}

void Event::signal() {
  EventState* e = eventOf(storage_);
  pthread_mutex_lock(&e->mutex);
  e->set = true;
  // Under the mutex, so that a waiter that returns and lets the event go
  // never meets a signal still at work on it.
  pthread_cond_signal(&e->cond);
  pthread_mutex_unlock(&e->mutex);
}

bool Event::wait(uint32_t timeoutMs) {
  EventState* e = eventOf(storage_);
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
  deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&e->mutex);
  while (!e->set && pthread_cond_timedwait(&e->cond, &e->mutex, &deadline) != ETIMEDOUT) {
  }
  bool wasSet = e->set;
  e->set = false;
  pthread_mutex_unlock(&e->mutex);
  return wasSet;
}

// ---- Local time --------------------------------------------------------------

void localTime(LocalTime* out) {
  time_t now = time(nullptr);
  tm parts;
  localtime_r(&now, &parts);
  out->year = parts.tm_year + 1900;
  out->month = parts.tm_mon + 1;
  out->day = parts.tm_mday;
  out->hour = parts.tm_hour;
  out->minute = parts.tm_min;
  out->second = parts.tm_sec;
}

// ---- Sockets -------------------------------------------------------------------

namespace {

int fdOf(Socket s) { return static_cast<int>(s); }

WaitResult waitFor(Socket s, short events, int timeoutMs) {
  pollfd p{fdOf(s), events, 0};
  uint64_t deadline = monotonicMs() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
  for (;;) {
    int left = static_cast<int>(deadline - monotonicMs());
    int rc = poll(&p, 1, left < 0 ? 0 : left);
    if (rc > 0) return WaitResult::Ready;
    if (rc == 0) return WaitResult::Timeout;
    if (errno != EINTR) return WaitResult::Error;
    if (monotonicMs() >= deadline) return WaitResult::Timeout;
  }
}

IoOutcome outcomeOfErrno() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) return IoOutcome::WouldBlock;
  return IoOutcome::Error;
}

sockaddr_in ipv4Address(uint32_t ipv4, uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(ipv4);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

bool netStartup() { return true; }
void netCleanup() {}

Socket tcpSocket() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? kInvalidSocket : fd;
}

bool setNonBlocking(Socket s, bool on) {
  int flags = fcntl(fdOf(s), F_GETFL, 0);
  if (flags < 0) return false;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return fcntl(fdOf(s), F_SETFL, flags) == 0;
}

bool setReceiveBuffer(Socket s, int32_t bytes) {
  return setsockopt(fdOf(s), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
}

void shutdownBoth(Socket s) { shutdown(fdOf(s), SHUT_RDWR); }

void closeSocket(Socket s) { close(fdOf(s)); }

ConnectState connectStart(Socket s, uint32_t ipv4, uint16_t port) {
  sockaddr_in a = ipv4Address(ipv4, port);
  if (connect(fdOf(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return ConnectState::Connected;
  if (errno == EINPROGRESS || errno == EINTR || errno == EAGAIN) return ConnectState::Pending;
  return ConnectState::Failed;
}

ConnectState waitConnected(Socket s, int timeoutMs) {
  WaitResult w = waitFor(s, POLLOUT, timeoutMs);
  if (w == WaitResult::Timeout) return ConnectState::Pending;
  if (w == WaitResult::Error) return ConnectState::Failed;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fdOf(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return ConnectState::Failed;
  return ConnectState::Connected;
}

WaitResult waitReadable(Socket s, int timeoutMs) { return waitFor(s, POLLIN, timeoutMs); }
WaitResult waitWritable(Socket s, int timeoutMs) { return waitFor(s, POLLOUT, timeoutMs); }

IoResult recvSome(Socket s, void* buf, int32_t len) {
  for (;;) {
    ssize_t n = recv(fdOf(s), buf, static_cast<size_t>(len), 0);
    if (n > 0) return {static_cast<int32_t>(n), IoOutcome::Ok};
    if (n == 0) return {0, IoOutcome::Closed};
    if (errno != EINTR) return {0, outcomeOfErrno()};
  }
}

IoResult sendSome(Socket s, const void* buf, int32_t len, int timeoutMs) {
  WaitResult w = waitFor(s, POLLOUT, timeoutMs);
  if (w == WaitResult::Timeout) return {0, IoOutcome::WouldBlock};
  for (;;) {
    // MSG_NOSIGNAL: a send on a connection the peer has reset must not
    // raise SIGPIPE, which would end the host process.
    ssize_t n = send(fdOf(s), buf, static_cast<size_t>(len), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) return {static_cast<int32_t>(n), IoOutcome::Ok};
    if (n == 0) return {0, IoOutcome::Closed};
    if (errno != EINTR) return {0, outcomeOfErrno()};
  }
}

Socket tcpListen(const char* ipv4, uint16_t port, int backlog, uint16_t* boundPort) {
  in_addr addr;
  if (!ipv4 || inet_pton(AF_INET, ipv4, &addr) != 1) return kInvalidSocket;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return kInvalidSocket;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = ipv4Address(ntohl(addr.s_addr), port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return kInvalidSocket;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (boundPort) *boundPort = ntohs(a.sin_port);
  return fd;
}

Socket tcpAccept(Socket listener, int timeoutMs) {
  if (waitFor(listener, POLLIN, timeoutMs) != WaitResult::Ready) return kInvalidSocket;
  int fd = accept4(fdOf(listener), nullptr, nullptr, SOCK_CLOEXEC);
  return fd < 0 ? kInvalidSocket : fd;
}

void setResetOnClose(Socket s) {
  linger l{1, 0};
  setsockopt(fdOf(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void setNoDelay(Socket s) {
  int one = 1;
  setsockopt(fdOf(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace plat

namespace plat {

void systemGbkChars(uint16_t (*pair)[256], uint16_t* single) {
  iconv_t cd = iconv_open("UTF-16LE", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return;  // every code unassigned: U+FFFD
  auto one = [cd](unsigned char lead, unsigned char trail) -> uint16_t {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    char out[8];
    char* src = in;
    size_t left = trail ? 2 : 1;
    char* dst = out;
    size_t room = sizeof out;
    if (iconv(cd, &src, &left, &dst, &room) == static_cast<size_t>(-1) || left != 0 || dst - out != 2)
      return 0;
    return static_cast<uint16_t>(static_cast<unsigned char>(out[0]) | static_cast<unsigned char>(out[1])
                                                                          << 8);
  };
  for (int lead = 0x81; lead <= 0xFE; ++lead)
    for (int trail = 0x40; trail <= 0xFE; ++trail)
      if (trail != 0x7F)
        pair[lead - 0x81][trail] = one(static_cast<unsigned char>(lead), static_cast<unsigned char>(trail));
  for (int b = 0x80; b <= 0xFF; ++b) single[b - 0x80] = one(static_cast<unsigned char>(b), 0);
  iconv_close(cd);
}

}  // namespace plat
