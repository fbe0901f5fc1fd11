// The output thread: takes each record from the link's FIFO and hands it to
// the dispatcher, whose messages reach the host through this link's sink.
//
// Locks: the FIFO's lock inside readData, cidLock inside the dictionary
// calls, the delivery lock for each message; never two at once.
#include "api/delivery.h"
#include "api/lifecycle.h"
#include "events/dispatcher.h"
#include "transport/client.h"
#include "transport/link_thread.h"

namespace {

int32_t formatAlarmCtx(char* out, int form, const void* ctx) {
  return formatAlarmMessage(out, form, *static_cast<const AlarmFields*>(ctx));
}

int32_t formatMachineCtx(char* out, int form, const void* ctx) {
  return formatMachineMessage(out, form, *static_cast<const MachineFields*>(ctx));
}

// The host's callback, for the messages of one link: a close that has begun
// vetoes the link's remaining messages.
class LinkMessageSink : public MessageSink {
 public:
  explicit LinkMessageSink(const CConnection& conn) : veto_(&conn.stopRequested) {}

  bool accepting() override { return g_initialised.load() != 0 && g_messageCallback.load() != nullptr; }
  void alarm(const AlarmFields& fields) override {
    deliverFormatted(DeliveryRule::WhileInitialised, veto_, formatAlarmCtx, &fields);
  }
  void machineStatus(const MachineFields& fields) override {
    deliverFormatted(DeliveryRule::WhileInitialised, veto_, formatMachineCtx, &fields);
  }
  void system(int status) override { deliverSystem(DeliveryRule::WhileInitialised, veto_, status); }
  void answer(const char* bytes, int32_t length) override { deliverAnswer(veto_, bytes, length); }

 private:
  DeliveryVeto veto_;
};

}  // namespace

void CSocketClt::OutDataThread(CConnection& conn) {
  t_linkThread = {&conn, LinkThreadRole::Output};
  waitAtGate(conn);

  LinkMessageSink sink(conn);
  Dispatcher dispatcher(cidMap, bConnected, sink, conn.machineListBuffer.get(), conn.areaInfoBuffer.get());
  EventRecord record;
  int32_t length = 0;
  while (!conn.stopRequested.load()) {
    if (!conn.eventFifo.readData(&record, &length)) {
      // The receive thread appends its last record before it marks the
      // input as ended, so one more read after seeing the mark finds it.
      if (!conn.inputEnded.load()) {
        // Ends the moment the receive thread appends a record; the bound
        // keeps the tests of the loop at least every 5 ms.
        conn.eventFifo.waitForData(5);
        continue;
      }
      if (!conn.eventFifo.readData(&record, &length)) break;
    }
    dispatcher.dispatch(record, length);
  }
  conn.outDataExited.store(1);
}
