#include "api/instance_client.h"

#include <new>

#include "api/requests.h"

thread_local int64_t t_dictionaryQuery = 0;

namespace {

constexpr uint32_t kDefaultQueueLimit = 65536;
constexpr size_t kKeptUtf8Room = 64 * 1024;

struct Told {
  int32_t kind;
  bool heldBack;  // waits for room in a full queue
};

Told toldOf(MessageKind kind) {
  switch (kind) {
    case MessageKind::LinkUp:
      return {SDK4200_EVENT_LINK_UP, false};
    case MessageKind::LinkDown:
      return {SDK4200_EVENT_LINK_DOWN, false};
    case MessageKind::ConnectFailed:
      return {SDK4200_EVENT_CONNECT_FAILED, false};
    case MessageKind::Alarm:
      return {SDK4200_EVENT_ALARM, true};
    case MessageKind::MachineStatus:
      return {SDK4200_EVENT_MACHINE_STATUS, true};
    case MessageKind::DictionaryEntry:
      return {SDK4200_EVENT_DICTIONARY_ENTRY, false};
    case MessageKind::MachineListAnswer:
    case MessageKind::AreaInfoAnswer:
      return {SDK4200_EVENT_ANSWER, true};
    case MessageKind::Refusal:
      return {SDK4200_EVENT_REFUSAL, true};
  }
  return {0, false};
}

}  // namespace

sdk4200_client::sdk4200_client(const sdk4200_options& options)
    : onEvent(options.on_event), eventContext(options.event_context) {
  if (!onEvent) queue.reset(new EventQueue(options.queue_limit ? options.queue_limit : kDefaultQueueLimit));
}

void sdk4200_client::awaitRoom(void* context, const std::atomic<bool>* veto) {
  auto& c = *static_cast<sdk4200_client*>(context);
  if (c.queue) c.queue->awaitRoom(veto);
}

void sdk4200_client::tap(void* context, const DeliveredMessage& m) {
  auto& c = *static_cast<sdk4200_client*>(context);
  Told told = toldOf(m.kind);
  int64_t id = 0;
  switch (m.kind) {
    case MessageKind::LinkUp:
      // Every new link, the library's reconnects too, is told the form, so
      // that the platform's answers come in it; before the host hears of
      // the link, so before any request of its own.
      requestExportType(c.inst, c.inst.host.exportType.load());
      break;
    case MessageKind::LinkDown:
      c.ledger.linkEnded();
      break;
    case MessageKind::DictionaryEntry:
      id = t_dictionaryQuery;
      break;
    case MessageKind::MachineListAnswer:
      id = c.ledger.answered(RequestLedger::Awaits::MachineList);
      break;
    case MessageKind::AreaInfoAnswer:
      id = c.ledger.answered(RequestLedger::Awaits::AreaInfo);
      break;
    case MessageKind::Refusal:
      id = c.ledger.refused(m.packetType, plat::monotonicMs());
      break;
    default:
      break;
  }
  EventQueue::Head head{told.kind, m.form, id, m.reason};
  if (c.queue) {
    c.queue->push(head, m.text, m.length, told.heldBack);
    return;
  }
  sdk4200_event event{told.kind, m.form, id, m.reason, m.text, m.length, 0, ""};
  try {
    c.utf8.resize(3 * static_cast<size_t>(m.length) + 1);
    event.text_utf8_length = plat::gbkToUtf8(m.text, m.length, c.utf8.data());
    event.text_utf8 = c.utf8.data();
  } catch (const std::bad_alloc&) {
    // The event still goes out, with its GBK text and an empty UTF-8 one.
  }
  c.onEvent(c.eventContext, &event);
  // A large answer's room is given back rather than kept for the next one.
  if (c.utf8.capacity() > kKeptUtf8Room) std::vector<char>().swap(c.utf8);
}
