// Feeds each input, as the platform would send it, through the library's
// real receive pump and dispatcher: the simulator sends it to the library
// over one loopback link, and every message the host's callback receives is
// checked against the harness's own reading of the stream.
//
// Input: one byte whose lowest bit chooses the form (0 JSON, 1 XML), then
// the stream. A stream that ends inside a frame is completed with zero
// bytes. One that keeps the framing is followed by a machine report with a
// status no input can know, and the harness waits for it; one that breaks
// the framing must end the link with the status-0 message, and the harness
// connects again.
//
// Checks: each text is NUL-terminated at its length; the messages are the
// ones the stream calls for, in order, none lost and none extra, each byte
// for byte as the harness's oracle (stream_oracle.h) writes it in the
// chosen form, with the dictionary the earlier inputs left.
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "SDK4200Client.h"
#include "sim_platform.h"
#include "stream_oracle.h"

namespace {

constexpr int kWaitMs = 20000;

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<std::string> g_messages;

sim::Platform* g_platform = nullptr;
fuzz::MessageOracle g_oracle;  // the dictionary outlives the links, as the library's does
int g_form = 1;
int32_t g_sentinelStatus = 0;

[[noreturn]] void fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "pump fuzzer: ");
  std::vfprintf(stderr, format, args);
  std::fprintf(stderr, "\n");
  va_end(args);
  std::abort();
}

void SDK4200_STDCALL onMessage(const char* text, int length) {
  if (length < 0 || text[length] != '\0') fail("a message of length %d is not NUL-terminated there", length);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_messages.emplace_back(text, static_cast<size_t>(length));
  }
  g_changed.notify_all();
}

std::vector<std::string> takeMessages() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<std::string> m;
  m.swap(g_messages);
  return m;
}

// Waits until the last message delivered is one that isLast accepts.
template <class Pred>
bool waitForLast(Pred isLast) {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                            [&] { return !g_messages.empty() && isLast(g_messages.back()); });
}

bool waitForAny() {
  std::unique_lock<std::mutex> lock(g_mutex);
  return g_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return !g_messages.empty(); });
}

std::string inForm(const fuzz::Message& m) { return g_form == 1 ? m.json : m.xml; }

void bringLinkUp() {
  takeMessages();
  if (vexa_pax4200_client_connect("127.0.0.1", g_platform->port(), 5) != 1) fail("connect failed");
  if (!g_platform->waitForClient(kWaitMs)) fail("the platform saw no link");
  if (!waitForAny()) fail("no connected message");
  std::vector<std::string> m = takeMessages();
  if (m.size() != 1 || m[0] != inForm(fuzz::systemMessage(1)))
    fail("connect delivered %zu messages, not the connected message alone", m.size());
  g_oracle.linkUp();
}

sim::Bytes sentinel(int32_t status) {
  return sim::packet(0x0304, 0, sim::machinePayload(1, 2, "sentinel", 4200, status));
}

// The sentinel's text in the current form.
std::string sentinelText(int32_t status) {
  return std::string(g_form == 1
                         ? "{\"message\":\"machine\",\"commtype\":2,\"connect\":1,\"ip\":\"sentinel\","
                           "\"port\":4200,\"status\":"
                         : "<?xml version=\"1.0\" encoding=\"utf-8\"?><Response><message>machine</message>"
                           "<commtype>2</commtype><connect>1</connect><ip>sentinel</ip><port>4200</port>"
                           "<status>") +
         std::to_string(status) + (g_form == 1 ? "}" : "</status></Response>");
}

void checkMessages(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  if (got.size() != want.size()) fail("%zu messages delivered, %zu expected", got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != want[i])
      fail("message %zu differs:\n  got:      %s\n  expected: %s", i, got[i].c_str(), want[i].c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static sim::Platform platform;
  if (!platform.listen("127.0.0.1", 0)) fail("cannot listen on 127.0.0.1");
  g_platform = &platform;
  if (vexa_pax4200_client_init(onMessage, 0) != 1) fail("init failed");
  bringLinkUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int form = (data[0] & 1) ? 2 : 1;
  if (form != g_form) {
    if (vexa_pax4200_client_set_export_type(form) != 1) fail("the form was refused");
    g_form = form;
  }

  sim::Bytes stream(data + 1, data + size);
  fuzz::StreamCut cut = fuzz::completeAndCut(&stream);
  bool breaksLink = cut.lost != fuzz::StreamCut::Loss::None;
  std::vector<fuzz::Message> messages;
  for (const fuzz::Frame& f : cut.frames) g_oracle.frame(f, &messages);
  std::vector<std::string> want;
  for (const fuzz::Message& m : messages) want.push_back(inForm(m));
  std::string sentinelMessage;
  if (!breaksLink) {
    ++g_sentinelStatus;
    sim::append(stream, sentinel(g_sentinelStatus));
    sentinelMessage = sentinelText(g_sentinelStatus);
    want.push_back(sentinelMessage);
  }

  if (!g_platform->send(stream)) fail("the platform could not send %zu bytes", stream.size());
  if (breaksLink) {
    // The end-of-link message is the link's last.
    if (!waitForLast([](const std::string& m) { return m == inForm(fuzz::systemMessage(0)); }))
      fail("a broken frame did not end the link with the status-0 message");
    if (!g_platform->waitForClientGone(kWaitMs)) fail("the link ended but its socket stayed open");
    std::vector<std::string> got = takeMessages();
    got.pop_back();
    checkMessages(got, want);
    bringLinkUp();
  } else {
    if (!waitForLast([&](const std::string& m) { return m == sentinelMessage; }))
      fail("the sentinel after %zu bytes never arrived", stream.size());
    checkMessages(takeMessages(), want);
  }
  return 0;
}
