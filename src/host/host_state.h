// What one client's host has set up and what every delivery of that client
// reads: whether it is initialised, the host's callback, the message buffer
// and the form of the texts, and the lock that orders its deliveries.
// Written by the lifecycle and the requests (api), read by the delivery
// below them and by the link threads.
#ifndef SDK4200_HOST_HOST_STATE_H
#define SDK4200_HOST_HOST_STATE_H

#include <atomic>
#include <cstdint>
#include <memory>

#include "SDK4200Client.h"
#include "host/messages.h"
#include "log/log_target.h"
#include "platform/platform.h"

constexpr uint32_t kMessageBufferSize = 0x800000;  // 8 MiB

// What each delivered text is, for a receiver that is told (the instance
// interface) rather than left to read it from the text.
enum class MessageKind : uint8_t {
  LinkUp,             // "system" status 1
  LinkDown,           // "system" status 0
  ConnectFailed,      // no text: a reconnect by the library failed
  Alarm,              // "alarm"
  MachineStatus,      // "machine"
  DictionaryEntry,    // "cidinfo" of a dictionary listing
  MachineListAnswer,  // an answer's bytes, as the platform sent them
  AreaInfoAnswer,
  Refusal  // "system" status -1: the platform refused an operate request
};

struct DeliveredMessage {
  MessageKind kind;
  int16_t form;                   // the form the text is in
  int32_t length;                 // of text, without its NUL
  const char* text;               // valid during the delivery
  const char* reason;             // LinkDown, ConnectFailed: why; else null
  int32_t packetType;             // Refusal: the refused request's type; else 0
  const std::atomic<bool>* veto;  // set once the producing link's close has begun
};

// A receiver that is told what each message is; runs under the delivery
// lock, as the callback does.
using MessageTap = void (*)(void* context, const DeliveredMessage& message);
// A tap's wait until it has room for one more of the messages that may be
// held back (alarms, statuses, answers, refusals); made before the delivery
// lock is taken, so that the host's own calls that deliver (its connect,
// its dictionary listing) never wait behind it. Ends when veto is set.
using TapRoomWait = void (*)(void* context, const std::atomic<bool>* veto);

struct HostState {
  std::atomic<int32_t> initialised{0};             // 1 between init and uninit
  std::atomic<MessageCallback> callback{nullptr};  // null: messages are dropped
  // Takes the messages where no callback is set (the instance interface):
  // set before init with its context, cleared by uninit as the callback is.
  std::atomic<MessageTap> tap{nullptr};
  std::atomic<TapRoomWait> tapRoomWait{nullptr};
  void* tapContext = nullptr;
  std::atomic<char*> messageBuffer{nullptr};     // from the first init to unload
  std::atomic<int16_t> exportType{EXPORT_JSON};  // 1 JSON, 2 XML; kept across uninit and init
  // One message at a time, from writing the text to the callback's return.
  // Re-entrant: the callback may call any export on its own thread.
  plat::Lock deliveryLock;
  // Where this client's log lines go.
  LogTarget log;
  // Whoever owns this client when the host may let it go while a thread of
  // the library still runs (the instance interface): each thread of the
  // client holds it while it runs. Empty for the default instance, which is
  // never destroyed. Set before the first thread starts.
  std::weak_ptr<void> owner;
};

#endif  // SDK4200_HOST_HOST_STATE_H
