// The threads, the locks and their order, how a close proceeds and who owns
// what: docs/architecture.md.
//
// CLink: one link to the platform, what exists from a connect to the close
// that ends it: its socket, its two threads' flags, the receive buffers, the
// FIFO between the threads and the two answer buffers.
//
// Vocabulary: the client (CSocketClt, g_client) is the library's one
// connection to the platform and outlives every link; a connect brings one
// link up, the close (or the platform) takes it down.
//
// Ownership: the client holds one reference and each of the two
// threads holds its own, so that a thread that is still inside the host's
// callback when the close stops waiting for it keeps everything it uses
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
//   any of them --(end reported, or given up by the close)--> Ended
//
// Starting -> ReportedUp and every change to Ended happen under the delivery
// lock, by compare-exchange or exchange, so that exactly one end-of-link
// message is delivered per link reported up and none after its close.
enum class LinkPhase : int32_t { Starting, ReportedUp, Open, Ended };

struct CLink : plat::FromSystemAllocator {
  explicit CLink(plat::Socket s) : sock(s) {}
  CLink(const CLink&) = delete;
  CLink& operator=(const CLink&) = delete;
  ~CLink() {
    if (fdOpen) plat::sys().closeSocket(sock);
  }

  // Allocates the answer buffers and the FIFO store; false when out of memory.
  bool allocate();

  const plat::Socket sock;  // closed exactly once, by whoever wins socketClosed
  std::atomic<bool> socketClosed{false};
  plat::Lock socketLock;  // guards fdOpen; held for a shutdown or the close, never a wait
  bool fdOpen = true;

  std::atomic<LinkPhase> phase{LinkPhase::Starting};
  std::atomic<bool> stopRequested{false};  // the close asks both threads to leave; vetoes their messages
  std::atomic<bool> inputEnded{false};     // the receive thread has appended its last record
  std::atomic<bool> readStarted{false};    // the receive thread exists
  std::atomic<bool> endLogged{false};      // the log has said why this link ended
  std::atomic<int32_t> readExited{1};      // 0 from before the receive thread starts until its last step
  std::atomic<int32_t> outDataExited{1};   // the same for the output thread
  int32_t hReadThread = 0;                 // thread numbers, for the log line
  int32_t hOutDataThreadHandle = 0;

  // The waits of the link's life wake on these instead of polling; each
  // wait stays bounded and tests its flags again when it wakes.
  plat::Event receiveWake;  // the receive thread: the gate opens, a stop, the output thread's end
  plat::Event outputWake;   // the output thread at the gate: the gate opens, a stop
  plat::Event closerWake;   // the close: the input's end, either thread's end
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

// Writes the line that says why the link ended, once per link: the first
// to notice the end names the reason, whoever else notices it later.
void logLinkEnd(CLink& link, const char* why);

#endif  // SDK4200_TRANSPORT_LINK_H
