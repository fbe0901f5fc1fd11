/*
 * Decides whether a command may go on to the command runner, and carries MQTT 5 correlation bytes
 * through a JSON payload. checkCommandSafety parses the body, rebuilds it without time_ms and
 * code, then tests for duplicate keys, age and the user's code, in that order. The first failing
 * test fills the refusal with finished result members. The correlation pair are inverses: one
 * writes the bytes as a base64 member, the other finds that member in a payload and decodes it.
 * Nothing is kept between calls.
 */
#include "command_safety.h"

#include <cstdlib>
#include <cstring>

#include "commands.h"
#include "json.h"

namespace bridge {

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kCorrelationKey[] = ",\"correlation_data\":\"";

// The user a command names: "user", or the third of its "args".
bool userOf(const tools::JsonValue& body, int* user) {
  if (const tools::JsonValue* u = body.find("user")) return tools::jsonInt32(*u, user);
  const tools::JsonValue* args = body.find("args");
  return args && args->type == tools::JsonValue::Type::Array && args->items.size() == 3 &&
         tools::jsonInt32(args->items[2], user);
}

}  // namespace

// Compares without stopping at the first difference, so that the time of
// an answer says nothing of how much of a code was right.
bool codesMatch(const std::string& given, const std::string& code) {
  // An empty configured code matches nothing, and returning here also keeps the modulo below from
  // dividing by zero.
  if (code.empty()) return false;
  // A length difference is recorded up front, since the loop runs over the given text only. For
  // "12345" against "1234" the fifth character wraps round to code[0], which keeps the read in
  // range, and diff is already 1.
  unsigned char diff = given.size() == code.size() ? 0 : 1;
  for (size_t i = 0; i < given.size(); ++i)
    diff |= static_cast<unsigned char>(given[i] ^ code[i % code.size()]);
  return diff == 0;
}

// The user's code is asked for on these names only, so they have to stay in step with the rows
// marked as operate in the command table.
bool isOperateCommand(const std::string& name) {
  return name == "place" || name == "remove" || name == "bypass" || name == "place_gx204" ||
         name == "bypass_gx204";
}

SafetyCheck checkCommandSafety(const std::string& name, const std::string& body,
                               const FeatureConfig& features, int64_t nowMs) {
  SafetyCheck c;
  c.body = body;
  tools::JsonValue parsed;
  std::string why;
  if (body.size() > kMaxCommandBodyBytes) {
    // Refused unread, as the runner does: the code it may hold goes no further.
    c.pass = false;
    c.body.clear();
    c.refusal = commandResult("null", name, "bad json",
                              "larger than " + std::to_string(kMaxCommandBodyBytes) + " bytes", "");
    return c;
  }
  // What does not parse is the runner's to answer.
  if (!tools::parseJson(body, &parsed, &why) || parsed.type != tools::JsonValue::Type::Object) return c;
  const std::string idJson = commandIdJson(body);  // bounded, as in the runner's results
  const tools::JsonValue* time = parsed.find("time_ms");
  const tools::JsonValue* code = parsed.find("code");
  tools::JsonValue rest = tools::JsonValue::object();
  for (const auto& m : parsed.members)
    if (m.first != "time_ms" && m.first != "code") rest.add(m.first, m.second);
  c.body = tools::writeJson(rest);

  auto refuse = [&](const char* result, const std::string& reason) {
    c.pass = false;
    c.refusal = commandResult(idJson, name, result, reason, "");
    return c;
  };
  // Which of two times or codes would count is not to be guessed.
  const std::string twice = commandDuplicateKey(parsed);
  if (!twice.empty()) return refuse("bad arguments", "duplicate key \"" + twice + "\"");
  if (time) {
    // With 16 digits at most, the largest value is 9999999999999999, which fits in int64_t, so
    // neither the conversion nor the subtractions below can overflow for a real clock value.
    if (time->type != tools::JsonValue::Type::Number ||
        time->text.find_first_of(".eE-") != std::string::npos || time->text.size() > 16)
      return refuse("bad arguments", "\"time_ms\" must be milliseconds since 1970 (UTC)");
    const int64_t sent = std::strtoll(time->text.c_str(), nullptr, 10);
    const int64_t bound = static_cast<int64_t>(features.commandMaxAgeS) * 1000;
    // A bound of 0 turns off both age tests, though a malformed time_ms is still refused above.
    // With a bound of 30 s, a command sent exactly 30000 ms ago passes and one sent 30001 ms ago
    // is stale.
    if (bound > 0 && nowMs - sent > bound)
      return refuse("stale", "sent " + std::to_string((nowMs - sent) / 1000) +
                                 " s ago, beyond the bound of " + std::to_string(features.commandMaxAgeS) +
                                 " s");
    if (bound > 0 && sent - nowMs > bound)
      return refuse("stale", "its time is " + std::to_string((sent - nowMs) / 1000) +
                                 " s ahead of the bridge's clock, beyond the bound of " +
                                 std::to_string(features.commandMaxAgeS) + " s");
  }
  if (features.userCodes.empty() || !isOperateCommand(name)) return c;
  std::string given;
  // The text of a string or a number is taken alike, so 1234 and "1234" are the same code. Other
  // types leave it empty and are refused as if no code was given.
  if (code && (code->type == tools::JsonValue::Type::String || code->type == tools::JsonValue::Type::Number))
    given = code->text;
  if (given.empty()) return refuse("bad code", "this command needs the user's code (\"code\")");
  int user = -1;
  bool match = false;
  if (userOf(parsed, &user)) {
    // An unknown user and a wrong code end in the same refusal, so the answer does not tell which
    // users exist.
    auto it = features.userCodes.find(user);
    match = it != features.userCodes.end() && codesMatch(given, it->second);
  } else {
    // A bypass names no user: any user's code will do.
    for (const auto& u : features.userCodes) match = codesMatch(given, u.second) || match;
  }
  if (!match) return refuse("bad code", "the code is not the user's");
  return c;
}

std::string correlationMember(const std::string& bytes) {
  if (bytes.empty()) return "";
  std::string out = kCorrelationKey;
  // Each round packs up to three bytes into 24 bits and writes four characters, with '=' where a
  // byte is missing. The single byte 0x4D gives n = 0x4D0000, hence the indexes 19 and 16, and the
  // text "TQ==".
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64[(n >> 18) & 63];
    out += kBase64[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kBase64[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kBase64[n & 63] : '=';
  }
  return out + "\"";
}

bool correlationFromPayload(const std::string& payload, std::string* bytes) {
  // Quotes inside a JSON string are escaped, so this text does not turn up within a value such as
  // a reason. The leading comma means the member must not be the first in its object.
  size_t at = payload.find(kCorrelationKey);
  if (at == std::string::npos) return false;
  at += sizeof kCorrelationKey - 1;
  bytes->clear();
  uint32_t n = 0;
  int bits = 0;
  for (; at < payload.size() && payload[at] != '"'; ++at) {
    const char c = payload[at];
    if (c == '=') continue;
    const char* p = std::strchr(kBase64, c);
    // strchr also finds the string's terminating zero, so a zero byte in the payload needs its own
    // test to be refused.
    if (!p || c == '\0') return false;
    n = (n << 6) | static_cast<uint32_t>(p - kBase64);
    bits += 6;
    // A byte is taken as soon as eight bits are there, and the rest stay low in n. For "TQ==", 19
    // and 16 make 1232 with 12 bits, and 1232 >> 4 gives back 0x4D; the four padding bits left
    // over are dropped.
    if (bits >= 8) {
      bits -= 8;
      bytes->push_back(static_cast<char>((n >> bits) & 0xFF));
    }
  }
  // False when the closing quote never came. The output may then hold a partly decoded value, so
  // callers must go by the return value.
  return at < payload.size();
}

}  // namespace bridge
