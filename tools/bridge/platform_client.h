// One platform's client in the library, as the bridge drives it: open,
// connect, the requests of the commands, the dictionary, and its events,
// which arrive on the library's threads. The bridge knows no more of the
// library than this.
#ifndef SDK4200_BRIDGE_PLATFORM_CLIENT_H
#define SDK4200_BRIDGE_PLATFORM_CLIENT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "bridge_config.h"
#include "commands.h"

namespace bridge {

enum class EventKind {
  FromText,  // a kind this bridge does not know: the text tells (status 1 up, 0 down, -1 a refusal)
  LinkUp,
  LinkDown,
  ConnectFailed,  // a reconnect of the library's own failed; no text
  Alarm,
  MachineStatus,
  DictionaryEntry,
  Answer,
  Refusal,
};

struct PlatformEvent {
  EventKind kind = EventKind::FromText;
  int64_t requestId = 0;  // the request an answer or a refusal belongs to; 0: not known
  std::string reason;     // LinkDown, ConnectFailed: why, when the library says
  const char* text = "";  // the library's text (GBK), valid during the call
  int length = 0;
};

class PlatformClient {
 public:
  using EventHandler = std::function<void(const PlatformEvent&)>;
  virtual ~PlatformClient() = default;

  // Starts the client for platform p; its events go to handler from now on.
  // False with the reason.
  virtual bool open(const PlatformConfig& p, EventHandler handler, std::string* error) = 0;
  // The first connect; false when the platform cannot be had now (the
  // library tries again when auto_reconnect is on).
  virtual bool connect() = 0;
  // Lists the dictionary: its entries are handed over before it returns.
  virtual void queryDictionary() = 0;
  // The requests the commands make.
  virtual CommandExports exports() = 0;
  // Stops the client: no new event reaches the handler; one that runs may
  // go on. The requests may still be called (they find no link).
  virtual void stop() = 0;
  // Waits up to ms for the events that still run to return.
  virtual void waitForEvents(int ms) = 0;
};

// A client of the library's instance interface (sdk4200.h): any number of
// them in one process, each with a link of its own.
std::unique_ptr<PlatformClient> makePlatformClient();

}  // namespace bridge

#endif  // SDK4200_BRIDGE_PLATFORM_CLIENT_H
