#include "e2e_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace e2e {

#define GBK_CONNECTED "\xD2\xD1\xBE\xAD\xC1\xAC\xBD\xD3\xB9\xDC\xC0\xED\xC6\xBD\xCC\xA8"
#define GBK_DISCONNECTED "\xD2\xD1\xBE\xAD\xB6\xCF\xBF\xAA\xB9\xDC\xC0\xED\xC6\xBD\xCC\xA8"
#define GBK_UNKNOWN "\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3\xCF\xFB\xCF\xA2"
#define PROLOG "<?xml version=\"1.0\" encoding=\"utf-8\"?>"

const std::string kConnectedJson = "{\"message\":\"system\",\"status\":1,\"info\":\"" GBK_CONNECTED "\"}";
const std::string kConnectedXml =
    PROLOG "<Response><message>system</message><status>1</status><info>" GBK_CONNECTED "</info></Response>";
const std::string kDisconnectedJson =
    "{\"message\":\"system\",\"status\":0,\"info\":\"" GBK_DISCONNECTED "\"}";
const std::string kDisconnectedXml = PROLOG
    "<Response><message>system</message><status>0</status><info>" GBK_DISCONNECTED "</info></Response>";
const std::string kUnknownJson = "{\"message\":\"system\",\"status\":-1,\"info\":\"" GBK_UNKNOWN "\"}";
const std::string kUnknownXml =
    PROLOG "<Response><message>system</message><status>-1</status><info>" GBK_UNKNOWN "</info></Response>";

Capture& Capture::instance() {
  // Never destroyed: a library thread still in a callback when the process
  // exits finds it whole.
  static Capture* capture = new Capture;
  return *capture;
}

void SDK4200_STDCALL Capture::callback(const char* text, int length) {
  Capture& c = instance();
  Message m{std::string(text, static_cast<size_t>(length < 0 ? 0 : length)), length, text[length] == '\0'};
  std::function<void(const Message&)> hook;
  {
    std::lock_guard<std::mutex> lock(c.mutex_);
    c.messages_.push_back(m);
    hook = c.hook_;
    if (hook) ++c.hooksRunning_;
  }
  c.changed_.notify_all();
  if (!hook) return;
  hook(m);
  {
    std::lock_guard<std::mutex> lock(c.mutex_);
    --c.hooksRunning_;
  }
  c.changed_.notify_all();
}

std::vector<Message> Capture::messages() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

size_t Capture::count() {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_.size();
}

bool Capture::waitForCount(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return messages_.size() >= n; });
}

bool Capture::waitForText(const std::string& text, int timeoutMs, size_t times) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    size_t n = 0;
    for (const Message& m : messages_) n += m.text == text ? 1 : 0;
    return n >= times;
  });
}

size_t Capture::countOf(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Message& m : messages_) n += m.text == text ? 1 : 0;
  return n;
}

size_t Capture::countContaining(const std::string& part) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const Message& m : messages_) n += m.text.find(part) != std::string::npos ? 1 : 0;
  return n;
}

void Capture::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.clear();
}

void Capture::setHook(std::function<void(const Message&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

bool Capture::waitForHooksToLeave(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return hooksRunning_ == 0; });
}

ScopedHook::ScopedHook(Capture& capture, std::function<void(const Message&)> hook) : capture_(capture) {
  capture_.setHook(std::move(hook));
}

ScopedHook::~ScopedHook() {
  capture_.setHook(nullptr);
  // No hook of the suites blocks for longer than 20 s; a callback stuck for
  // longer would write into freed memory: stop the run instead.
  if (!capture_.waitForHooksToLeave(60000)) {
    std::fprintf(stderr, "a callback is still inside a finished test's hook after 60 s\n");
    std::abort();
  }
}

// The capture is the process's: a test that runs after another in the same
// process must not find that test's messages.
void LinkTest::SetUp() {
  capture.clear();
  ASSERT_TRUE(platform.listen("127.0.0.1", 0));
}

void LinkTest::TearDown() {
  vexa_pax4200_client_uninit();
  capture.setHook(nullptr);
  platform.stop();
}

void LinkTest::connectLink(int autoReconnect, int form) {
  // The peer serves one connection at a time: until it has seen a previous
  // link of this test end, a new connection waits in its queue and what the
  // test sends would go to the old one.
  ASSERT_TRUE(platform.waitForClientGone(kWaitMs));
  ASSERT_EQ(1, vexa_pax4200_client_init(&Capture::callback, autoReconnect));
  if (form != 1) {
    ASSERT_EQ(1, vexa_pax4200_client_set_export_type(form));
  }
  ASSERT_EQ(1, vexa_pax4200_client_connect("127.0.0.1", platform.port(), 3));
  ASSERT_TRUE(platform.waitForClient(kWaitMs));
  ASSERT_TRUE(capture.waitForText(form == 1 ? kConnectedJson : kConnectedXml, kWaitMs));
}

PlatformHeartbeats::PlatformHeartbeats(sim::Platform& platform)
    : thread_([this, &platform] {
        for (int i = 0; i < 600 && !stop_.load(); ++i) {
          platform.sendPacket(sim::kHeartbeat, 0);
          sleepMs(50);
        }
      }) {}

PlatformHeartbeats::~PlatformHeartbeats() {
  stop_.store(true);
  thread_.join();
}

sim::Bytes machineStatusPacket(int32_t status) {
  return sim::packet(sim::kMachineStatus, 0, sim::machinePayload(1, 2, "10.0.0.7", 5000, status));
}

std::string machineStatusJson(int32_t status) {
  return "{\"message\":\"machine\",\"commtype\":2,\"connect\":1,\"ip\":\"10.0.0.7\",\"port\":5000,"
         "\"status\":" +
         std::to_string(status) + "}";
}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void enterFreshDirectory() {
  namespace fs = std::filesystem;
  std::random_device seed;
  fs::path dir =
      fs::temp_directory_path() / ("sdk4200-test-" + std::to_string(seed()) + std::to_string(seed()));
  fs::create_directories(dir);
  fs::current_path(dir);
}

std::string todaysLogName() {
  std::time_t now = std::time(nullptr);
  std::tm parts = *std::localtime(&now);
  char name[64];
  std::snprintf(name, sizeof name, "PAX4200SDK%04d%02d%02d.log", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday);
  return name;
}

}  // namespace e2e
