// The output thread: takes each record from the link's FIFO and hands it to
// the dispatcher, whose messages reach the host through this link's sink.
//
// Locks: the FIFO's lock inside readData, cidLock inside the dictionary
// calls, the delivery lock for each message; never two at once.
#include "events/dispatcher.h"
#include "host/delivery.h"
#include "host/host_state.h"
#include "log/log_file.h"
#include "platform/test_points.h"
#include "transport/client.h"
#include "transport/link_thread.h"

// The dispatcher collects each answer into one of the link's answer buffers.
static_assert(kAnswerBufferSize >= static_cast<uint32_t>(ANSWER_LIMIT),
              "an answer buffer holds a whole answer");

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
  LinkMessageSink(HostState& host, const CLink& link) : host_(host), veto_(&link.stopRequested) {}

  bool accepting() override { return deliveryAdmitted(host_, DeliveryRule::WhileInitialised); }
  void alarm(const AlarmFields& fields) override {
    awaitRoomForHeldBack(host_, veto_);
    deliverFormatted(host_, DeliveryRule::WhileInitialised, veto_, MessageKind::Alarm, formatAlarmCtx,
                     &fields);
  }
  void machineStatus(const MachineFields& fields) override {
    awaitRoomForHeldBack(host_, veto_);
    deliverFormatted(host_, DeliveryRule::WhileInitialised, veto_, MessageKind::MachineStatus,
                     formatMachineCtx, &fields);
  }
  void system(int status) override { deliverSystem(host_, DeliveryRule::WhileInitialised, veto_, status); }
  void refusal(int32_t type) override {
    awaitRoomForHeldBack(host_, veto_);
    deliverSystem(host_, DeliveryRule::WhileInitialised, veto_, -1, nullptr, type);
  }
  void answer(const char* bytes, int32_t length) override {
    deliverAnswer(host_, veto_, MessageKind::MachineListAnswer, bytes, length);
  }
  void typedAnswer(int32_t type, const char* bytes, int32_t length) override {
    awaitRoomForHeldBack(host_, veto_);
    MessageKind kind =
        type == CMD_GET_MACHINE_AREAINFO ? MessageKind::AreaInfoAnswer : MessageKind::MachineListAnswer;
    deliverAnswer(host_, veto_, kind, bytes, length);
  }

 private:
  HostState& host_;
  DeliveryVeto veto_;
};

}  // namespace

void CSocketClt::OutDataThread(CLink& link) {
  t_linkThread = {&link, LinkThreadRole::Output};
  waitAtGate(link);

  LinkMessageSink sink(host_, link);
  Dispatcher dispatcher(cidMap, bConnected, sink, link.machineListBuffer.get(), link.areaInfoBuffer.get(),
                        host_.log);
  EventRecord record;
  int32_t length = 0;
  while (!link.stopRequested.load()) {
    if (!link.eventFifo.readData(&record, &length)) {
      // The receive thread appends its last record before it marks the
      // input as ended, so one more read after seeing the mark finds it.
      if (!link.inputEnded.load()) {
        // Ends the moment the receive thread appends a record; the bound
        // keeps the tests of the loop at least every 5 ms.
        link.eventFifo.waitForData(5);
        continue;
      }
      if (!link.eventFifo.readData(&record, &length)) break;
    }
    plat::testPoint(plat::TestPoint::OutputRecordTaken);
    dispatcher.dispatch(record, length);
  }
  // A close asked for by the host or the library ends the link with what
  // the host has not yet been handed: say so, never drop it unnoticed.
  int dropped = 0;
  while (link.eventFifo.readData(&record, &length)) ++dropped;
  if (dropped > 0) host_.log.writeLog(LOG_INFO, "link closed with %d records not delivered", dropped);
  link.markEnded(link.outDataExited);
}
