// The threads, the locks and their order, how a close proceeds and who owns
// what: docs/architecture.md.
//
// CLink: one link to the platform, what exists from a connect to the end of
// that link: its socket, its two threads' flags, the receive buffers, the
// FIFO between the threads and the two answer buffers.
//
// Vocabulary: the client (CSocketClt, g_client) is the library's one
// connection to the platform and outlives every link; a connect brings one
// link up, the close (or the platform) takes it down.
//
// Ownership: the client holds one reference while the link is its current
// one, a close holds one while it finishes the link, and each of the two
// threads holds its own, so that a thread that is still inside the host's
// callback when a close stops waiting for it keeps everything it uses
// alive until it returns. Nothing is freed under a running thread.
#ifndef SDK4200_TRANSPORT_LINK_H
#define SDK4200_TRANSPORT_LINK_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/platform.h"
#include "protocol/wire.h"
#include "transport/frame_reader.h"
#include "transport/record_fifo.h"

constexpr uint32_t kAnswerBufferSize = 0x800000;  // 8 MiB each
constexpr uint32_t kFifoStoreSize = 0x17b000;     // 1024 records of 1516 bytes

// Where a link is in what the host hears of it. It moves forward only:
//
//   Starting --(connected message delivered)--> ReportedUp --(gate opened)--> Open
//   any of them --(end reported, or given up)--> Ended
//
// Starting -> ReportedUp and a reported end happen under the delivery lock,
// so that exactly one end-of-link message is delivered per link reported
// up, none for a link that was not, and none after its close has returned.
enum class LinkPhase : int32_t { Starting, ReportedUp, Open, Ended };

struct CLink : plat::FromSystemAllocator {
  explicit CLink(plat::Socket s) : sock(s) {}
  CLink(const CLink&) = delete;
  CLink& operator=(const CLink&) = delete;
  // A link whose receive thread never ran still has its socket.
  ~CLink() {
    if (socketOpen) plat::sys().closeSocket(sock);
  }

  // Allocates the answer buffers and the FIFO store; false when out of memory.
  bool allocate();

  // The first to notice the end names its reason; later ones change nothing.
  void noteEnd(const char* why) {
    const char* none = nullptr;
    endReason.compare_exchange_strong(none, why);
  }

  // Shuts the socket down while it is open, waking a receive or a send
  // blocked on it; never touches a closed one, whose number may already be
  // another socket's.
  void wakeSocket() {
    plat::LockGuard guard(socketLock);
    if (socketOpen) plat::sys().shutdownBoth(sock);
  }
  // The receive thread's last use of the socket.
  void closeSocket() {
    plat::LockGuard guard(socketLock);
    if (socketOpen) plat::sys().closeSocket(sock);
    socketOpen = false;
  }

  const plat::Socket sock;
  plat::Lock socketLock;  // guards socketOpen; held for one system call
  bool socketOpen = true;

  std::atomic<LinkPhase> phase{LinkPhase::Starting};
  std::atomic<bool> stopRequested{false};       // a close asks both threads to leave; vetoes their messages
  std::atomic<const char*> endReason{nullptr};  // why the link ended, for its log line
  std::atomic<bool> heldBack{false};            // the receive thread waits for room: the host is slow
  std::atomic<bool> inputEnded{false};          // the receive thread has appended its last record
  std::atomic<int32_t> readExited{1};           // 0 from before the receive thread starts until its last step
  std::atomic<int32_t> outDataExited{1};        // the same for the output thread
  int32_t hReadThread = 0;                      // thread numbers, for the log line
  int32_t hOutDataThreadHandle = 0;

  // The waits of the link's life wake on these instead of polling; each
  // wait stays bounded and tests its flags again when it wakes.
  plat::Event receiveWake;  // the receive thread: the gate opens, a stop, the output thread's end
  plat::Event outputWake;   // the output thread at the gate: the gate opens, a stop
  plat::Event closerWake;   // whoever finishes the link: either thread's end
  // Sets the flag and wakes whoever waits on it.
  void markEnded(std::atomic<int32_t>& exited) {
    exited.store(1);
    receiveWake.signal();
    closerWake.signal();
  }

  // Used by the receive thread alone: the bytes read from the socket in
  // bulk, from which it cuts the packets.
  FrameReader frames;

  CFFMPEGFifo eventFifo;

  // Used by the output thread's dispatcher alone while it runs.
  std::unique_ptr<char[], plat::Release> machineListBuffer;
  std::unique_ptr<char[], plat::Release> areaInfoBuffer;
};

#endif  // SDK4200_TRANSPORT_LINK_H
