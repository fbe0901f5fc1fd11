/*
 * Builds topics and JSON member text out of library messages, the dictionary's entries and the
 * link state. publicationFor takes one message and picks topic, members and flags by its kind;
 * cidDocument gathers several entries into one document, and the two link functions describe the
 * bridge itself. The functions keep no state between calls and return text without braces, so that
 * the outbox can open the object with its own members; lastWillPayload alone returns a whole
 * object.
 */
#include "payloads.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace bridge {

namespace {

std::string jsonString(const std::string& s) {
  std::string out;
  tools::appendJsonString(s, &out);
  return out;
}

// "received":"...","received_ms":N
std::string receivedMembers(int64_t ms) {
  // The text follows the host's time zone, while received_ms is independent of it and is the one
  // to compare or sort by.
  return "\"received\":" + jsonString(isoTime(ms)) + ",\"received_ms\":" + std::to_string(ms);
}

// The object's members without its braces.
std::string innerMembers(const tools::JsonValue& object) {
  // Cuts the first and last character of the written object: {"a":1} becomes "a":1, and {} becomes
  // an empty text.
  std::string text = tools::writeJson(object);
  return text.size() >= 2 ? text.substr(1, text.size() - 2) : "";
}

std::string machineLevels(const tools::JsonValue& fields) {
  const tools::JsonValue* ip = fields.find("ip");
  const tools::JsonValue* port = fields.find("port");
  return topicLevel(ip ? ip->text : "") + "/" + topicLevel(port ? port->text : "");
}

}  // namespace

// This is wall-clock time, which can jump when the clock is set, so differences of two values are
// not reliable durations.
int64_t unixMsNow() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string isoTime(int64_t unixMs) {
  std::time_t seconds = static_cast<std::time_t>(unixMs / 1000);
  std::tm parts{};
  // The reentrant form is needed because the library's events arrive on several threads; localtime
  // would share one buffer among them.
  localtime_r(&seconds, &parts);
  // tm_gmtoff is in seconds, so this is the offset in minutes: 28800 gives 480, printed as +08:00.
  long offset = parts.tm_gmtoff / 60;
  // The sign is taken before the offset is made positive. For -210 minutes, division and remainder
  // would otherwise give -3 and -30; now they give 3 and 30, printed as -03:30.
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(unixMs % 1000), sign, offset / 60, offset % 60);
  return text;
}

// out is emptied first, so a false return leaves a blank publication and nothing of an earlier
// use.
bool publicationFor(const std::string& prefix, const LibraryMessage& m, int64_t receivedMs, Publication* out,
                    const std::string& commandId) {
  *out = Publication();
  switch (m.kind) {
    case MessageKind::Alarm:
      out->topic = prefix + "/alarm/" + machineLevels(m.fields);
      out->members = receivedMembers(receivedMs) + "," + innerMembers(m.fields);
      out->alarm = true;
      return true;
    case MessageKind::Machine:
      out->topic = prefix + "/machine/" + machineLevels(m.fields) + "/status";
      out->members = receivedMembers(receivedMs) + "," + innerMembers(m.fields);
      out->retain = true;
      return true;
    case MessageKind::Answer: {
      std::string name = m.answerName.empty() ? "unknown" : topicLevel(m.answerName);
      out->topic = prefix + "/answer/" + name;
      out->members = receivedMembers(receivedMs) + ",";
      // commandId is JSON text already and goes in unquoted; quoting it would turn a numeric id
      // into a string.
      if (!commandId.empty()) out->members += "\"id\":" + commandId + ",";
      // A JSON answer is carried as a document; any other text as a string.
      out->members += m.fields.type == tools::JsonValue::Type::Null
                          ? "\"text\":" + jsonString(m.utf8)
                          : "\"answer\":" + tools::writeJson(m.fields);
      return true;
    }
    case MessageKind::Unreadable:
      // Kept and published all the same: a text the bridge cannot read may
      // still be an alarm.
      out->topic = prefix + "/unreadable";
      out->members = receivedMembers(receivedMs) + ",\"kind\":" + jsonString(m.answerName) +
                     ",\"error\":" + jsonString(m.error) + ",\"text\":" + jsonString(m.utf8);
      // The alarm flag keeps the entry from being chosen when the outbox drops older ones at its
      // cap.
      out->alarm = m.answerName == "alarm";
      return true;
    case MessageKind::System:
    case MessageKind::CidInfo:
      return false;
  }
  return false;
}

Publication cidDocument(const std::string& prefix, const std::vector<tools::JsonValue>& entries,
                        int64_t receivedMs) {
  Publication p;
  p.topic = prefix + "/cid";
  p.retain = true;
  tools::JsonValue list;
  list.type = tools::JsonValue::Type::Array;
  for (const tools::JsonValue& e : entries) {
    tools::JsonValue item = tools::JsonValue::object();
    // The entry's own "message" member is left out of the document, as it would be repeated in
    // every item.
    for (const auto& member : e.members)
      if (member.first != "message") item.add(member.first, member.second);
    list.items.push_back(std::move(item));
  }
  p.members = receivedMembers(receivedMs) + ",\"count\":" + std::to_string(entries.size()) +
              ",\"entries\":" + tools::writeJson(list);
  return p;
}

Publication linkPublication(const std::string& prefix, const LinkState& state, int64_t nowMs) {
  Publication p;
  p.topic = prefix + "/link";
  p.retain = true;
  p.members = "\"time\":" + jsonString(isoTime(nowMs)) + ",\"bridge\":" + jsonString(state.bridge) +
              ",\"platform\":" + jsonString(state.platformUp ? "up" : "down") +
              ",\"since\":" + jsonString(isoTime(state.sinceMs)) +
              ",\"dropped\":" + std::to_string(state.dropped) + ",\"lost\":" + std::to_string(state.lost);
  if (!state.platformUp && !state.reason.empty()) p.members += ",\"reason\":" + jsonString(state.reason);
  if (!state.note.empty()) p.members += ",\"note\":" + jsonString(state.note);
  return p;
}

Publication bridgeLinkPublication(const std::string& prefix, const LinkState& state,
                                  const std::vector<std::pair<std::string, bool>>& platforms, int64_t nowMs) {
  Publication p;
  p.topic = prefix + "/link";
  p.retain = true;
  std::string links;
  // Names are quoted as JSON keys; platforms a (up) and b (down) give "a":"up","b":"down".
  for (const auto& pl : platforms)
    links += (links.empty() ? "" : ",") + jsonString(pl.first) + ":" + jsonString(pl.second ? "up" : "down");
  p.members = "\"time\":" + jsonString(isoTime(nowMs)) + ",\"bridge\":" + jsonString(state.bridge) +
              ",\"platforms\":{" + links + "},\"dropped\":" + std::to_string(state.dropped) +
              ",\"lost\":" + std::to_string(state.lost);
  if (!state.note.empty()) p.members += ",\"note\":" + jsonString(state.note);
  return p;
}

// Braces are included because nothing is put in front of this text later; it therefore has no
// epoch either.
std::string lastWillPayload() { return "{\"seq\":0,\"bridge\":\"gone\",\"platform\":\"unknown\"}"; }

}  // namespace bridge
