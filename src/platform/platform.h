// The small layer over the operating system.
//
// Everything above this header is written once; everything that knows
// which system it runs on is behind it, in posix.cpp or win32.cpp. It
// offers what the library and its simulator need and nothing more:
//
//   threads    start a named, detached thread; sleep; a monotonic clock
//   Lock       a re-entrant mutex (recursive pthread mutex, critical section)
//   time       the local date and time of day
//   sockets    TCP over IPv4: create, connect with a wait, readiness waits,
//              send and receive with an outcome, shutdown and close; and, for
//              the simulator only, listen and accept
//
// Conventions: no function throws; a socket call reports its result in an
// IoResult whose outcome separates "would block" (the timed-out wait or
// WSAEWOULDBLOCK) from a peer close and from any other error, because the
// receive loop counts the first and ends the link on the others.
#ifndef SDK4200_PLATFORM_H
#define SDK4200_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <new>

namespace plat {

// ---- Threads -------------------------------------------------------------

using ThreadFn = void (*)(void* arg);

// Starts fn(arg) on a new detached thread named `name` (shown by debuggers).
// Nothing ever waits on or kills a thread of ours: the owner learns of its
// end through flags. On success stores a number that identifies the thread
// in log lines (the handle value on Windows, a running count elsewhere).
bool startThread(ThreadFn fn, void* arg, const char* name, int32_t* threadNumber);

// Threads started by startThread that have not yet left the library's
// code for good (as the system reports a thread's end, not as a count of
// ours could), and whether the caller is one of them.
int32_t threadsRunning();
bool onOwnThread();

// The unload runs under the Windows loader lock, which an ending thread
// needs before the system reports its end: from here on a thread whose
// function has returned counts as gone. Nothing elsewhere.
void noteUnloadUnderLoaderLock();

// In a forked child: the parent's threads do not exist here.
void forgetThreadsAfterFork();

// True in a process forked from the one whose library state this is (it
// shares that process's sockets, and has none of its threads) until
// adoptProcess makes the state this process's own. Always false on Windows.
bool forkedChild();
void adoptProcess();

// Whether the process is ending (exit() runs its handlers) rather than the
// library being unloaded: the library's static destructors run in both.
// watchProcessExit starts the watch, once per load, after the library's own
// static objects exist. Always false on Windows, whose entry point says so.
void watchProcessExit();
bool processExiting();

// Keeps the library's code mapped for the rest of the process, whatever the
// host unloads: for a thread of ours that may still return into it.
void pinModule();

// Sleeps at least ms milliseconds (it may sleep longer, never shorter).
void sleepMs(uint32_t ms);

// Milliseconds from an arbitrary fixed point; never goes backwards.
uint64_t monotonicMs();

// ---- Re-entrant lock -------------------------------------------------------

// A mutex that the owning thread may take again; it must release it as many
// times. lock() and unlock() cannot fail in correct use and abort otherwise.
class Lock {
 public:
  Lock();
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock();
  bool tryLock();
  void unlock();

 private:
  // Room for a pthread_mutex_t or a CRITICAL_SECTION; each backend checks
  // at compile time that its type fits.
  alignas(8) unsigned char storage_[64];
};

class LockGuard {
 public:
  explicit LockGuard(Lock& l) : lock_(l) { lock_.lock(); }
  ~LockGuard() { lock_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  Lock& lock_;
};

// ---- Wake-up event -----------------------------------------------------------

// An auto-reset event for one waiting thread: signal() sets it, and a wait
// returns as soon as it is set, clearing it. A signal given while nobody
// waits is kept for the next wait, so a wake-up is never lost; several
// signals before a wait count as one.
class Event {
 public:
  Event();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void signal();
  // True when the event was set within timeoutMs; false when the time ran
  // out (or, should the system have refused the event, after sleeping it).
  bool wait(uint32_t timeoutMs);

 private:
  // Room for a mutex, a condition and the flag, or an event handle; each
  // backend checks at compile time that its state fits.
  alignas(8) unsigned char storage_[128];
};

// ---- Local time --------------------------------------------------------------

struct LocalTime {
  int year;    // four digits
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59 (60 on a leap second where the system reports one)
};

void localTime(LocalTime* out);

// ---- Text ------------------------------------------------------------------------

// The characters (UTF-16 units of the BMP) of GBK (code page 936) as the
// system's own converter has them: pair[lead - 0x81][trail] for the pairs,
// single[byte - 0x80] for the bytes 0x80..0xFF alone; 0 where a code is
// unassigned. Slow (one conversion per code): gbkToUtf8's table is built
// with it once.
void systemGbkChars(uint16_t (*pair)[256], uint16_t* single);

// GBK bytes to UTF-8; out needs room for 3 * n + 1 bytes (every GBK byte
// gives at most three). A byte that starts no assigned character becomes
// U+FFFD and the next byte is read afresh. NUL-terminates; returns the
// length written without the NUL.
int32_t gbkToUtf8(const char* in, int32_t n, char* out);

// ---- Sockets -------------------------------------------------------------------

// The IPv4 address (host byte order) of a host name or dotted text, asked
// of the system's resolver (which bounds its own wait); false when it has
// none.
bool resolveIPv4(const char* name, uint32_t* ipv4);

// A socket handle as the system has it (an fd, or a Winsock SOCKET), widened.
using Socket = std::intptr_t;
constexpr Socket kInvalidSocket = -1;

// Winsock's WSAStartup(2.2) and WSACleanup; nothing elsewhere. Calls pair up.
bool netStartup();
void netCleanup();

// A TCP stream socket for IPv4, blocking, or kInvalidSocket.
Socket tcpSocket();
bool setNonBlocking(Socket s, bool on);
bool setReceiveBuffer(Socket s, int32_t bytes);
void shutdownBoth(Socket s);  // wakes a receive or send blocked in another thread
void closeSocket(Socket s);

enum class ConnectState { Connected, Pending, Failed };

// Starts a connection to ipv4 (host byte order) and port on a non-blocking
// socket: Pending while it is under way, Failed when the system refuses it
// at once.
ConnectState connectStart(Socket s, uint32_t ipv4, uint16_t port);

// Waits up to timeoutMs (0: a single poll) for a pending connection. It
// counts as Connected only when the socket is writable and reports no
// pending error; a refusal reported by the system is Failed at once.
ConnectState waitConnected(Socket s, int timeoutMs);

enum class WaitResult { Ready, Timeout, Error };
WaitResult waitReadable(Socket s, int timeoutMs);
WaitResult waitWritable(Socket s, int timeoutMs);

// TimedOut: a send that the system itself gave up after waiting (Winsock's
// send time-out), after which part of the data may or may not have left.
enum class IoOutcome { Ok, Closed, WouldBlock, Error, TimedOut };
struct IoResult {
  int32_t n;  // bytes moved when outcome is Ok, else 0
  IoOutcome outcome;
};

// Receives up to len bytes; blocks on a blocking socket. Closed: the peer
// ended the stream. WouldBlock: nothing there on a non-blocking socket.
IoResult recvSome(Socket s, void* buf, int32_t len);

// Sends up to len bytes, waiting at most timeoutMs for room in the send
// buffer; never blocks longer and never raises a signal. WouldBlock: no
// room within the time.
IoResult sendSome(Socket s, const void* buf, int32_t len, int timeoutMs);

// ---- Listening side (the simulator) ------------------------------------------------

// Listens on ipv4 text (dotted) and port (0: any free port); stores the
// bound port. kInvalidSocket when the address or port cannot be had.
Socket tcpListen(const char* ipv4, uint16_t port, int backlog, uint16_t* boundPort);

// Accepts one connection within timeoutMs, or kInvalidSocket.
Socket tcpAccept(Socket listener, int timeoutMs);

// Makes the next close send a reset instead of an orderly end.
void setResetOnClose(Socket s);

// Sends each small write at once instead of holding it until the last one
// is acknowledged.
void setNoDelay(Socket s);

// ---- Replaceable calls ---------------------------------------------------------

// The library takes its own buffers, its threads and its socket calls from
// this table, never from the functions above directly, so that a test can
// replace an entry (fail the Nth allocation or receive, say) and check that
// every failure is answered as the interface promises. The simulator calls
// the functions directly and is never affected. The entries start as the
// real functions; replace them only while no thread of the library runs.
struct SystemCalls {
  void* (*allocate)(std::size_t bytes);  // null when out of memory
  void (*release)(void* block);          // null: nothing happens
  bool (*startThread)(ThreadFn fn, void* arg, const char* name, int32_t* threadNumber);
  Socket (*tcpSocket)();
  bool (*setNonBlocking)(Socket s, bool on);
  bool (*setReceiveBuffer)(Socket s, int32_t bytes);
  ConnectState (*connectStart)(Socket s, uint32_t ipv4, uint16_t port);
  ConnectState (*waitConnected)(Socket s, int timeoutMs);
  WaitResult (*waitReadable)(Socket s, int timeoutMs);
  WaitResult (*waitWritable)(Socket s, int timeoutMs);
  IoResult (*recvSome)(Socket s, void* buf, int32_t len);
  IoResult (*sendSome)(Socket s, const void* buf, int32_t len, int timeoutMs);
  void (*shutdownBoth)(Socket s);
  void (*closeSocket)(Socket s);
};

extern SystemCalls g_systemCalls;
extern const SystemCalls kRealSystemCalls;

inline SystemCalls& sys() { return g_systemCalls; }

// Gives a block from the table's allocator back to it (for smart pointers).
struct Release {
  void operator()(void* block) const noexcept { sys().release(block); }
};

// A base that makes `new (std::nothrow) T` and `delete` take T's memory from
// the table's allocator.
struct FromSystemAllocator {
  static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    return sys().allocate(bytes);
  }
  static void operator delete(void* block) noexcept { sys().release(block); }
  static void operator delete(void* block, const std::nothrow_t&) noexcept { sys().release(block); }
};

}  // namespace plat

#endif  // SDK4200_PLATFORM_H
