// Named points of the connect, the close and the link's threads where a
// test build runs a hook of the test's own (wait for another thread, start a
// close from there), so that a rare interleaving happens on purpose instead
// of once in a million runs.
//
// Only the core built for the lifecycle tests defines SDK_TEST_POINTS; in
// the library each point is an empty inline function and costs nothing.
#ifndef SDK4200_PLATFORM_TEST_POINTS_H
#define SDK4200_PLATFORM_TEST_POINTS_H

namespace plat {

enum class TestPoint {
  ConnectSocketReady,       // connect, lifecycle lock held: connected, the link not yet made
  ConnectBuffersAllocated,  // connect, lifecycle lock held: the link's buffers allocated
  ConnectBeforeReportUp,    // connect, lock released: threads started, nothing delivered yet
  CloseLinkTaken,           // close, lifecycle lock held: the link taken down, its socket woken
  CloseLinkDetached,        // close, lock released: the link taken down, not yet finished
  ReceiveRecordQueued,      // receive thread: a record appended to the FIFO
  ReceiveHeldBack,          // receive thread: the FIFO full, about to wait for room
  ReceiveSocketClosed,      // receive thread: out of its loop, its socket just closed
  OutputRecordTaken,        // output thread: a record taken, not yet dispatched
  SupervisorClose,          // supervisor: about to close a silent link
  SupervisorReconnect,      // supervisor: about to reconnect, no lock held
  UninitBeforeClose,        // uninit, lifecycle lock held: no longer initialised, the link still up
};

#if defined(SDK_TEST_POINTS)
using TestPointHook = void (*)(TestPoint point);
// Installs hook (nullptr: none); it runs on whichever thread reaches a point.
void setTestPointHook(TestPointHook hook);
void testPoint(TestPoint point);
#else
inline void testPoint(TestPoint) {}
#endif

}  // namespace plat

#endif  // SDK4200_PLATFORM_TEST_POINTS_H
