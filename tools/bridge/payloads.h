// What the bridge publishes for each message of the library: the topic,
// the payload's members (the outbox puts the sequence number in front)
// and how it is kept. Every payload is UTF-8 JSON.
#ifndef SDK4200_BRIDGE_PAYLOADS_H
#define SDK4200_BRIDGE_PAYLOADS_H

#include <cstdint>
#include <string>
#include <vector>

#include "library_message.h"

namespace bridge {

struct Publication {
  std::string topic;
  std::string members;  // a JSON object's text without its braces
  bool alarm = false;
  bool retain = false;
};

// "2026-12-24T15:04:05.123+08:00": the local time with its offset.
std::string isoTime(int64_t unixMs);
int64_t unixMsNow();

// The message's publication, received at receivedMs: alarm, machine status,
// answer, or an unreadable text. False for the kinds the bridge turns into
// something else (system, cidinfo). commandId: an answer's command's id
// (its JSON text), when it is known.
bool publicationFor(const std::string& prefix, const LibraryMessage& m, int64_t receivedMs, Publication* out,
                    const std::string& commandId = "");

// The dictionary as one document, from the cidinfo messages of one query.
Publication cidDocument(const std::string& prefix, const std::vector<tools::JsonValue>& entries,
                        int64_t receivedMs);

struct LinkState {
  std::string bridge = "up";  // up, stopped
  bool platformUp = false;
  int64_t sinceMs = 0;  // the platform link's last change
  int64_t dropped = 0;  // outbox entries dropped at its cap since the start
  int64_t lost = 0;     // entries that could not be stored or published since the start
  std::string note;
  std::string reason;  // why the platform link went down, when the library says
};
Publication linkPublication(const std::string& prefix, const LinkState& state, int64_t nowMs);

// The bridge's own state on PREFIX/link when its platforms have names:
// state.platformUp and state.sinceMs are not used; each platform's link by
// name, in the settings' order.
Publication bridgeLinkPublication(const std::string& prefix, const LinkState& state,
                                  const std::vector<std::pair<std::string, bool>>& platforms, int64_t nowMs);

// The broker's last will for the bridge: it carries sequence number 0, as
// it never passes through the outbox.
std::string lastWillPayload();

}  // namespace bridge

#endif  // SDK4200_BRIDGE_PAYLOADS_H
