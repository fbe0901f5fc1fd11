// Win32 backend of the platform layer: CreateThread, critical sections,
// GetLocalTime and Winsock 2.2.
//
// Readiness waits use select(): a Winsock fd_set is a counted array of
// handles, not a bitmap, so one socket of any handle value always fits, and
// select reports a refused non-blocking connect in its exception set.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601  // Windows 7: inet_pton, SetHandleInformation on sockets
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h before windows.h, which would otherwise bring the old winsock.h.
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/platform.h"

namespace plat {

// ---- Threads -------------------------------------------------------------

namespace {

struct ThreadStart {
  ThreadFn fn;
  void* arg;
  wchar_t name[32];
  HANDLE begun;                 // set by the new thread once it runs our code
  std::atomic<bool>* returned;  // the thread's entry: set once its function has returned
  std::atomic<int> owners;      // the starter and the thread; the last one frees
};

void release(ThreadStart* start) {
  if (start->owners.fetch_sub(1) == 1) {
    CloseHandle(start->begun);
    delete start;
  }
}

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// Thread names exist from Windows 10 on; looked up at run time so that the
// library still loads on older systems.
SetThreadDescriptionFn threadDescriptionSetter() {
  static SetThreadDescriptionFn fn = [] {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    FARPROC p = kernel ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
    SetThreadDescriptionFn f;
    static_assert(sizeof f == sizeof p, "function pointer sizes differ");
    std::memcpy(&f, &p, sizeof f);
    return f;
  }();
  return fn;
}

thread_local bool t_ownThread = false;

// The library's threads by handle: a thread's handle is signalled only once
// the thread has ended, after every instruction of ours, which no counter of
// our own could say. A thread found ended is forgotten (its handle closed).
// Under the loader lock (the unload at FreeLibrary) an ending thread waits
// for that lock before its handle is signalled; there a thread whose
// function has returned counts as gone, since all that is left of it in our
// code is the trampoline's return. Fixed storage, never destroyed.
constexpr int kMaxThreads = 256;
struct ThreadEntry {
  HANDLE handle;
  std::atomic<bool> returned;  // its function has returned
};
SRWLOCK g_threadsLock = SRWLOCK_INIT;  // guards the slots' handles; a leaf
ThreadEntry g_threads[kMaxThreads];    // a null handle: a free slot
std::atomic<bool> g_underLoaderLock{false};

DWORD WINAPI threadTrampoline(LPVOID p) {
  auto* start = static_cast<ThreadStart*>(p);
  ThreadFn fn = start->fn;
  void* arg = start->arg;
  std::atomic<bool>* returned = start->returned;
  if (SetThreadDescriptionFn setName = threadDescriptionSetter()) setName(GetCurrentThread(), start->name);
  SetEvent(start->begun);
  release(start);
  t_ownThread = true;
  fn(arg);
  returned->store(true);
  return 0;
}

// Under g_threadsLock: forgets the threads that have ended, freeing their
// slots (a slot stays put while its thread runs: the thread holds its flag).
void reapEnded() {
  for (ThreadEntry& e : g_threads) {
    if (e.handle && WaitForSingleObject(e.handle, 0) == WAIT_OBJECT_0) {
      CloseHandle(e.handle);
      e.handle = nullptr;
    }
  }
}

// How long a start waits to see its thread run. Normally well under a
// millisecond; only a start made while the loader lock is held elsewhere
// waits longer.
constexpr DWORD kThreadBeginWaitMs = 5000;

}  // namespace

// A new thread enters our code only after the loader has run its attach
// notifications, under the loader lock. Were the library unloaded before
// that, the thread would begin in unmapped code; so a start returns only
// once its thread runs, and an unload never meets a thread that has not
// begun.
bool startThread(ThreadFn fn, void* arg, const char* name, int32_t* threadNumber) {
  auto* start = new (std::nothrow) ThreadStart;
  if (!start) return false;
  start->fn = fn;
  start->arg = arg;
  // The names are ASCII; widen them byte by byte.
  size_t i = 0;
  for (; name && name[i] != '\0' && i + 1 < sizeof start->name / sizeof start->name[0]; ++i)
    start->name[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
  start->name[i] = L'\0';
  start->owners.store(2);
  start->begun = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!start->begun) {
    delete start;
    return false;
  }
  threadDescriptionSetter();  // resolved here, never first on a new thread

  // Registered under the lock before the thread runs, so that one in its
  // start-up window counts as running. The slot is the thread's until its
  // handle is signalled, so its flag outlives its use.
  AcquireSRWLockExclusive(&g_threadsLock);
  reapEnded();
  HANDLE h = nullptr;
  for (ThreadEntry& entry : g_threads) {
    if (entry.handle) continue;
    entry.returned.store(false);
    start->returned = &entry.returned;
    h = CreateThread(nullptr, 0, threadTrampoline, start, 0, nullptr);
    entry.handle = h;
    break;
  }
  ReleaseSRWLockExclusive(&g_threadsLock);
  if (!h) {
    CloseHandle(start->begun);
    delete start;
    return false;
  }
  WaitForSingleObject(start->begun, kThreadBeginWaitMs);
  release(start);
  // The handle value tells the threads apart in the log.
  if (threadNumber) *threadNumber = static_cast<int32_t>(reinterpret_cast<intptr_t>(h));
  return true;
}

int32_t threadsRunning() {
  AcquireSRWLockExclusive(&g_threadsLock);
  reapEnded();
  int32_t n = 0;
  for (const ThreadEntry& e : g_threads)
    if (e.handle && (!g_underLoaderLock.load() || !e.returned.load())) ++n;
  ReleaseSRWLockExclusive(&g_threadsLock);
  return n;
}

void noteUnloadUnderLoaderLock() { g_underLoaderLock.store(true); }

void forgetThreadsAfterFork() {}
bool forkedChild() { return false; }
void adoptProcess() {}
void watchProcessExit() {}
bool processExiting() { return false; }
bool onOwnThread() { return t_ownThread; }

void pinModule() {
  // A pinned module stays loaded until the process ends, whatever
  // FreeLibrary calls follow.
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(&pinModule), &self);
}

uint64_t monotonicMs() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  uint64_t counts = static_cast<uint64_t>(c.QuadPart);
  // In two parts, so that counts * 1000 cannot overflow.
  return counts / frequency * 1000u + counts % frequency * 1000u / frequency;
}

// Sleep() may return early when ms is below the timer's resolution; the
// loop keeps the promise of never sleeping less than asked.
void sleepMs(uint32_t ms) {
  uint64_t deadline = monotonicMs() + ms;
  for (uint64_t now = monotonicMs(); now < deadline; now = monotonicMs())
    Sleep(static_cast<DWORD>(deadline - now));
}

// ---- Re-entrant lock -------------------------------------------------------

static_assert(sizeof(CRITICAL_SECTION) <= 64, "Lock storage too small for CRITICAL_SECTION");
static_assert(alignof(CRITICAL_SECTION) <= 8, "Lock storage under-aligned for CRITICAL_SECTION");

static CRITICAL_SECTION* sectionOf(unsigned char* storage) {
  return reinterpret_cast<CRITICAL_SECTION*>(storage);
}

// Critical sections are re-entrant by nature; from Windows Vista on their
// initialisation and entry cannot fail.
Lock::Lock() { InitializeCriticalSection(new (storage_) CRITICAL_SECTION); }

Lock::~Lock() { DeleteCriticalSection(sectionOf(storage_)); }

void Lock::lock() { EnterCriticalSection(sectionOf(storage_)); }

bool Lock::tryLock() { return TryEnterCriticalSection(sectionOf(storage_)) != 0; }

void Lock::unlock() { LeaveCriticalSection(sectionOf(storage_)); }

// ---- Wake-up event -----------------------------------------------------------

static_assert(sizeof(HANDLE) <= 128, "Event storage too small for a HANDLE");

static HANDLE* eventHandleOf(unsigned char* storage) { return reinterpret_cast<HANDLE*>(storage); }

// An auto-reset event object: SetEvent keeps it set until one wait takes it.
// Should the system refuse one, the handle stays null and a wait sleeps its
// time instead, so its owner falls back to polling.
Event::Event() { *new (storage_) HANDLE = CreateEventW(nullptr, FALSE, FALSE, nullptr); }

Event::~Event() {
  if (*eventHandleOf(storage_)) CloseHandle(*eventHandleOf(storage_));
}

void Event::signal() {
  if (*eventHandleOf(storage_)) SetEvent(*eventHandleOf(storage_));
}

bool Event::wait(uint32_t timeoutMs) {
  HANDLE h = *eventHandleOf(storage_);
  if (!h) {
    Sleep(timeoutMs);
    return false;
  }
  return WaitForSingleObject(h, timeoutMs) == WAIT_OBJECT_0;
}

// ---- Local time --------------------------------------------------------------

void localTime(LocalTime* out) {
  SYSTEMTIME t;
  GetLocalTime(&t);
  out->year = t.wYear;
  out->month = t.wMonth;
  out->day = t.wDay;
  out->hour = t.wHour;
  out->minute = t.wMinute;
  out->second = t.wSecond;
}

// ---- Sockets -------------------------------------------------------------------

namespace {

SOCKET handleOf(Socket s) { return static_cast<SOCKET>(s); }

Socket fromHandle(SOCKET h) { return h == INVALID_SOCKET ? kInvalidSocket : static_cast<Socket>(h); }

// A child process the host starts must not inherit our sockets.
void keepFromChildren(SOCKET h) { SetHandleInformation(reinterpret_cast<HANDLE>(h), HANDLE_FLAG_INHERIT, 0); }

struct OneSocketSet {
  explicit OneSocketSet(Socket s) {
    set.fd_count = 1;
    set.fd_array[0] = handleOf(s);
  }
  bool signalled() const { return set.fd_count != 0; }  // select leaves only the ready ones
  fd_set set;
};

timeval timeValOf(int timeoutMs) {
  if (timeoutMs < 0) timeoutMs = 0;
  timeval tv;
  tv.tv_sec = timeoutMs / 1000;
  tv.tv_usec = (timeoutMs % 1000) * 1000;
  return tv;
}

enum class Readiness { Ready, Failed, Timeout, Error };

// Waits for readable (forWrite false) or writable. A failed connect shows in
// the exception set, never as writable.
Readiness waitFor(Socket s, bool forWrite, int timeoutMs) {
  OneSocketSet ready(s);
  OneSocketSet failed(s);
  timeval tv = timeValOf(timeoutMs);
  int rc = select(0, forWrite ? nullptr : &ready.set, forWrite ? &ready.set : nullptr,
                  forWrite ? &failed.set : nullptr, &tv);
  if (rc == SOCKET_ERROR) return Readiness::Error;
  if (rc == 0) return Readiness::Timeout;
  if (forWrite && failed.signalled()) return Readiness::Failed;
  return Readiness::Ready;
}

WaitResult waitResultOf(Readiness r) {
  switch (r) {
    case Readiness::Timeout:
      return WaitResult::Timeout;
    case Readiness::Error:
      return WaitResult::Error;
    default:
      // A socket in error is "ready": the next send or receive reports it.
      return WaitResult::Ready;
  }
}

IoOutcome outcomeOfLastError() {
  return WSAGetLastError() == WSAEWOULDBLOCK ? IoOutcome::WouldBlock : IoOutcome::Error;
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

bool netStartup() {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

void netCleanup() { WSACleanup(); }

Socket tcpSocket() {
  SOCKET h = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (h != INVALID_SOCKET) {
    keepFromChildren(h);
    // A backstop for the blocking send of sendSome: should a send after
    // select block for want of room after all, it fails within this time
    // instead of holding its caller for as long as the peer reads nothing.
    DWORD sendTimeoutMs = 5000;
    setsockopt(h, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendTimeoutMs),
               sizeof sendTimeoutMs);
  }
  return fromHandle(h);
}

bool setNonBlocking(Socket s, bool on) {
  u_long mode = on ? 1 : 0;
  return ioctlsocket(handleOf(s), FIONBIO, &mode) == 0;
}

bool setReceiveBuffer(Socket s, int32_t bytes) {
  return setsockopt(handleOf(s), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                    sizeof bytes) == 0;
}

void shutdownBoth(Socket s) { shutdown(handleOf(s), SD_BOTH); }

void closeSocket(Socket s) { closesocket(handleOf(s)); }

ConnectState connectStart(Socket s, uint32_t ipv4, uint16_t port) {
  sockaddr_in a = ipv4Address(ipv4, port);
  if (connect(handleOf(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
    return ConnectState::Connected;
  // A non-blocking connect under way is WSAEWOULDBLOCK here, not EINPROGRESS.
  int err = WSAGetLastError();
  if (err == WSAEWOULDBLOCK || err == WSAEINPROGRESS) return ConnectState::Pending;
  return ConnectState::Failed;
}

ConnectState waitConnected(Socket s, int timeoutMs) {
  Readiness r = waitFor(s, true, timeoutMs);
  if (r == Readiness::Timeout) return ConnectState::Pending;
  if (r != Readiness::Ready) return ConnectState::Failed;
  int err = 0;
  int len = sizeof err;
  if (getsockopt(handleOf(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0 || err != 0)
    return ConnectState::Failed;
  return ConnectState::Connected;
}

WaitResult waitReadable(Socket s, int timeoutMs) { return waitResultOf(waitFor(s, false, timeoutMs)); }
WaitResult waitWritable(Socket s, int timeoutMs) { return waitResultOf(waitFor(s, true, timeoutMs)); }

IoResult recvSome(Socket s, void* buf, int32_t len) {
  int n = recv(handleOf(s), static_cast<char*>(buf), len, 0);
  if (n > 0) return {n, IoOutcome::Ok};
  if (n == 0) return {0, IoOutcome::Closed};
  return {0, outcomeOfLastError()};
}

// Winsock has no per-call non-blocking flag. Once select has reported room,
// a send of the library's packet sizes (at most a header and one record) is
// taken into the send buffer whole and does not block. No signal is raised
// on a reset connection.
IoResult sendSome(Socket s, const void* buf, int32_t len, int timeoutMs) {
  Readiness r = waitFor(s, true, timeoutMs);
  if (r == Readiness::Timeout) return {0, IoOutcome::WouldBlock};
  int n = send(handleOf(s), static_cast<const char*>(buf), len, 0);
  if (n > 0) return {n, IoOutcome::Ok};
  if (n == 0) return {0, IoOutcome::Closed};
  // The socket's send time-out: Winsock leaves the socket's state
  // indeterminate, and part of the data may be in the stream.
  if (WSAGetLastError() == WSAETIMEDOUT) return {0, IoOutcome::TimedOut};
  return {0, outcomeOfLastError()};
}

Socket tcpListen(const char* ipv4, uint16_t port, int backlog, uint16_t* boundPort) {
  in_addr addr;
  if (!ipv4 || inet_pton(AF_INET, ipv4, &addr) != 1) return kInvalidSocket;
  SOCKET h = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (h == INVALID_SOCKET) return kInvalidSocket;
  keepFromChildren(h);
  // No SO_REUSEADDR: on Windows it would let another socket take over a
  // port that is in use.
  sockaddr_in a = ipv4Address(ntohl(addr.s_addr), port);
  if (bind(h, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || listen(h, backlog) != 0) {
    closesocket(h);
    return kInvalidSocket;
  }
  int len = sizeof a;
  getsockname(h, reinterpret_cast<sockaddr*>(&a), &len);
  if (boundPort) *boundPort = ntohs(a.sin_port);
  return fromHandle(h);
}

Socket tcpAccept(Socket listener, int timeoutMs) {
  if (waitFor(listener, false, timeoutMs) != Readiness::Ready) return kInvalidSocket;
  SOCKET h = accept(handleOf(listener), nullptr, nullptr);
  if (h != INVALID_SOCKET) keepFromChildren(h);
  return fromHandle(h);
}

void setResetOnClose(Socket s) {
  linger l;
  l.l_onoff = 1;
  l.l_linger = 0;
  setsockopt(handleOf(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

void setNoDelay(Socket s) {
  BOOL one = TRUE;
  setsockopt(handleOf(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

}  // namespace plat

namespace plat {

void systemGbkChars(uint16_t (*pair)[256], uint16_t* single) {
  constexpr UINT kGbkCodePage = 936;
  auto one = [](unsigned char lead, unsigned char trail) -> uint16_t {
    char in[2] = {static_cast<char>(lead), static_cast<char>(trail)};
    wchar_t out[2];
    int n = MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, in, trail ? 2 : 1, out, 2);
    return n == 1 ? static_cast<uint16_t>(out[0]) : 0;
  };
  for (int lead = 0x81; lead <= 0xFE; ++lead)
    for (int trail = 0x40; trail <= 0xFE; ++trail)
      if (trail != 0x7F)
        pair[lead - 0x81][trail] = one(static_cast<unsigned char>(lead), static_cast<unsigned char>(trail));
  for (int b = 0x80; b <= 0xFF; ++b) single[b - 0x80] = one(static_cast<unsigned char>(b), 0);
}

}  // namespace plat
