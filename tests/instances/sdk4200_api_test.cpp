// The instance interface (sdk4200.h) as a host meets it, through the shared
// library alone: several clients, events by kind with their reasons and
// request ids, both forms of delivery, and clients opened and closed many
// times.
#include <dirent.h>
#include <gtest/gtest.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "sdk4200.h"
#include "sim_codec.h"
#include "sim_packet_types.h"
#include "sim_platform.h"

namespace {

constexpr int kWaitMs = 10000;

struct Got {
  int32_t kind;
  int64_t id;
  std::string reason;
  std::string text;
  std::string utf8;
};

Got copyOf(const sdk4200_event& e) {
  return Got{e.kind, e.request_id, e.reason ? e.reason : "",
             std::string(e.text, static_cast<size_t>(e.text_length)),
             std::string(e.text_utf8, static_cast<size_t>(e.text_utf8_length))};
}

// Pulls until pred holds over everything pulled so far, or the time is up.
template <class Pred>
bool pullUntil(sdk4200_client* c, std::vector<Got>& got, Pred pred, int ms = kWaitMs) {
  uint64_t deadline = plat::monotonicMs() + static_cast<uint64_t>(ms);
  sdk4200_event batch[64];
  while (!pred(got)) {
    if (plat::monotonicMs() >= deadline) return false;
    int32_t n = sdk4200_next_events(c, batch, 64, 100);
    if (n < 0) return false;
    for (int32_t i = 0; i < n; ++i) got.push_back(copyOf(batch[i]));
  }
  return true;
}

size_t countKind(const std::vector<Got>& got, int32_t kind) {
  size_t n = 0;
  for (const Got& g : got) n += g.kind == kind ? 1 : 0;
  return n;
}

sim::Bytes machineStatus(const char* ip, int32_t status) {
  return sim::packet(sim::kMachineStatus, 0, sim::machinePayload(1, 2, ip, 5000, status));
}

sdk4200_client* openPull(const char* name, uint32_t queueLimit = 0) {
  sdk4200_options o;
  sdk4200_options_init(&o);
  o.name = name;
  o.queue_limit = queueLimit;
  sdk4200_client* c = nullptr;
  EXPECT_EQ(SDK4200_OK, sdk4200_open(&o, &c));
  return c;
}

bool sendAnswer(sim::Platform& p, int32_t type, const std::string& text) {
  return p.sendPacket(type, sim::kChunkBegin) &&
         p.sendPacket(type, sim::kChunkData, sim::Bytes(text.begin(), text.end())) &&
         p.sendPacket(type, sim::kChunkEnd);
}

// Bytes the C library's allocator has handed out and not had back (0
// where it cannot tell).
size_t heapInUse() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return 0;
#endif
}

// Entries of a directory of /proc; -1 where there is none (Windows).
int countEntries(const char* dir) {
#if defined(_WIN32)
  (void)dir;
  return -1;
#else
  DIR* d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  while (readdir(d)) ++n;
  closedir(d);
  return n;
#endif
}

TEST(InstanceInterface, VersionAndResultsAreNamed) {
  EXPECT_EQ(SDK4200_VERSION, sdk4200_version());
  EXPECT_STREQ("link down", sdk4200_strerror(SDK4200_E_LINK_DOWN));
  sdk4200_options o;
  sdk4200_options_init(&o);
  o.size += 8;  // options of a later header than this library's
  sdk4200_client* c = reinterpret_cast<sdk4200_client*>(1);
  EXPECT_EQ(SDK4200_E_VERSION, sdk4200_open(&o, &c));
  EXPECT_EQ(nullptr, c);
  sdk4200_options_init(&o);
  o.form = 3;
  EXPECT_EQ(SDK4200_E_ARGUMENT, sdk4200_open(&o, &c));
  EXPECT_EQ(SDK4200_OK, sdk4200_close(nullptr));
}

// Two clients pulling from two platforms: each gets its own events, in
// order, with the text in GBK and in UTF-8; one link's end, with its reason,
// leaves the other's up.
TEST(InstanceInterface, TwoPullingClientsKeepTheirEventsAndLinksApart) {
  sim::Platform platformOne, platformTwo;
  ASSERT_TRUE(platformOne.listen("127.0.0.1", 0));
  ASSERT_TRUE(platformTwo.listen("127.0.0.1", 0));
  sdk4200_client* one = openPull("one");
  sdk4200_client* two = openPull("two");
  ASSERT_TRUE(one && two);
  ASSERT_EQ(SDK4200_OK, sdk4200_connect(one, "127.0.0.1", platformOne.port(), 3000));
  ASSERT_EQ(SDK4200_OK, sdk4200_connect(two, "localhost", platformTwo.port(), 3000));
  EXPECT_EQ(SDK4200_E_CONNECTED, sdk4200_connect(two, "127.0.0.1", platformTwo.port(), 3000));
  ASSERT_TRUE(platformOne.waitForClient(kWaitMs));
  ASSERT_TRUE(platformTwo.waitForClient(kWaitMs));

  constexpr int kEvents = 500;
  sim::Bytes streamOne, streamTwo;
  for (int i = 0; i < kEvents; ++i) {
    sim::append(streamOne, machineStatus("10.0.0.1", i));
    sim::append(streamTwo, machineStatus("10.0.0.2", i));
  }
  ASSERT_TRUE(platformOne.send(streamOne));
  ASSERT_TRUE(platformTwo.send(streamTwo));
  std::vector<Got> gotOne, gotTwo;
  auto allStatuses = [](const std::vector<Got>& g) {
    return countKind(g, SDK4200_EVENT_MACHINE_STATUS) == kEvents;
  };
  ASSERT_TRUE(pullUntil(one, gotOne, allStatuses));
  ASSERT_TRUE(pullUntil(two, gotTwo, allStatuses));

  ASSERT_FALSE(gotOne.empty());
  EXPECT_EQ(SDK4200_EVENT_LINK_UP, gotOne[0].kind);
  EXPECT_NE(std::string::npos,
            gotOne[0].utf8.find("\xE5\xB7\xB2\xE7\xBB\x8F\xE8\xBF\x9E\xE6\x8E\xA5"))  // 已经连接
      << gotOne[0].utf8;
  EXPECT_NE(std::string::npos, gotOne[0].text.find("\xD2\xD1\xBE\xAD\xC1\xAC\xBD\xD3"));  // the same in GBK
  for (auto* got : {&gotOne, &gotTwo}) {
    const char* ip = got == &gotOne ? "\"10.0.0.1\"" : "\"10.0.0.2\"";
    int next = 0;
    for (const Got& g : *got) {
      if (g.kind != SDK4200_EVENT_MACHINE_STATUS) continue;
      EXPECT_NE(std::string::npos, g.text.find(ip)) << "another client's event: " << g.text;
      EXPECT_NE(std::string::npos, g.text.find("\"status\":" + std::to_string(next) + "}")) << g.text;
      EXPECT_EQ(g.text, g.utf8);  // nothing but ASCII in it
      ++next;
    }
  }

  platformTwo.dropClient();
  ASSERT_TRUE(pullUntil(
      two, gotTwo, [](const std::vector<Got>& g) { return countKind(g, SDK4200_EVENT_LINK_DOWN) == 1; }));
  EXPECT_EQ("closed by the platform", gotTwo.back().reason);
  EXPECT_EQ(SDK4200_E_LINK_DOWN, sdk4200_get_machine_list(two));
  EXPECT_TRUE(platformOne.clientConnected());
  ASSERT_TRUE(platformOne.send(machineStatus("10.0.0.1", 1000)));
  ASSERT_TRUE(pullUntil(one, gotOne, [](const std::vector<Got>& g) {
    return !g.empty() && g.back().text.find("\"status\":1000}") != std::string::npos;
  }));
  EXPECT_EQ(0u, countKind(gotOne, SDK4200_EVENT_LINK_DOWN));

  EXPECT_EQ(SDK4200_OK, sdk4200_disconnect(one));
  ASSERT_TRUE(pullUntil(
      one, gotOne, [](const std::vector<Got>& g) { return countKind(g, SDK4200_EVENT_LINK_DOWN) == 1; }));
  EXPECT_EQ("disconnect", gotOne.back().reason);
  EXPECT_EQ(SDK4200_OK, sdk4200_close(one));
  EXPECT_EQ(SDK4200_OK, sdk4200_close(two));
}

// Answers and refusals carry their request's id; an answer that reads like
// a link's "system" text is still an answer.
TEST(InstanceInterface, AnswersAndRefusalsCarryTheirRequestsId) {
  sim::Platform platform;
  ASSERT_TRUE(platform.listen("127.0.0.1", 0));
  sdk4200_client* c = openPull("ids");
  ASSERT_EQ(SDK4200_OK, sdk4200_connect(c, "127.0.0.1", platform.port(), 3000));
  ASSERT_TRUE(platform.waitForClient(kWaitMs));

  int64_t list1 = sdk4200_get_machine_list(c);
  int64_t area = sdk4200_get_machine_areainfo(c, 7);
  int64_t list2 = sdk4200_get_machine_list(c);
  int64_t place = sdk4200_operate_place(c, 1, 2, 3);
  int64_t bypass = sdk4200_operate_bypass(c, 1, 4, 1);
  for (int64_t id : {list1, area, list2, place, bypass}) EXPECT_GT(id, 0);
  ASSERT_TRUE(platform.waitForPackets(1 + 5, kWaitMs));
  EXPECT_EQ(1u, platform.countOfType(sim::kSetExportType)) << "the new link is told the client's form";

  const std::string looksLikeLink = "{\"message\":\"system\",\"status\":0,\"info\":\"x\"}";
  ASSERT_TRUE(sendAnswer(platform, sim::kGetMachineList, looksLikeLink));
  ASSERT_TRUE(sendAnswer(platform, sim::kGetMachineAreaInfo, "{\"area\":7}"));
  ASSERT_TRUE(sendAnswer(platform, sim::kGetMachineList, "{\"second\":1}"));
  ASSERT_TRUE(platform.sendPacket(sim::kOperateBypass, 0, sim::Bytes(1516 - 17, 0)));
  std::vector<Got> got;
  ASSERT_TRUE(pullUntil(c, got, [](const std::vector<Got>& g) {
    return countKind(g, SDK4200_EVENT_ANSWER) == 3 && countKind(g, SDK4200_EVENT_REFUSAL) == 1;
  }));
  std::vector<std::pair<int64_t, std::string>> answers;
  for (const Got& g : got) {
    EXPECT_NE(SDK4200_EVENT_LINK_DOWN, g.kind) << "an answer taken for the link's end";
    if (g.kind == SDK4200_EVENT_ANSWER) answers.emplace_back(g.id, g.text);
    if (g.kind == SDK4200_EVENT_REFUSAL) {
      EXPECT_EQ(bypass, g.id) << "the refusal names the bypass, not the place";
    }
  }
  ASSERT_EQ(3u, answers.size());
  EXPECT_EQ(std::make_pair(list1, looksLikeLink), answers[0]);
  EXPECT_EQ(std::make_pair(area, std::string("{\"area\":7}")), answers[1]);
  EXPECT_EQ(std::make_pair(list2, std::string("{\"second\":1}")), answers[2]);
  EXPECT_EQ(SDK4200_OK, sdk4200_close(c));
}

TEST(InstanceInterface, FailedConnectsSayWhy) {
  sdk4200_client* c = openPull(nullptr);
  sim::Platform platform;
  ASSERT_TRUE(platform.listen("127.0.0.1", 0));
  uint16_t closedPort = platform.port();
  platform.stop();
  EXPECT_EQ(SDK4200_E_REFUSED, sdk4200_connect(c, "127.0.0.1", closedPort, 3000));
  // No name that would be asked of a name server: the test sends nothing
  // past this machine.
  EXPECT_EQ(SDK4200_E_ADDRESS, sdk4200_connect(c, "", 4200, 100));
  EXPECT_EQ(SDK4200_E_ARGUMENT, sdk4200_connect(c, "127.0.0.1", 0, 100));
  EXPECT_EQ(SDK4200_E_ARGUMENT, sdk4200_connect(c, "127.0.0.1", 4200, -1));
  EXPECT_EQ(SDK4200_E_LINK_DOWN, sdk4200_operate_place(c, 1, 1, 1));
  sdk4200_event e;
  EXPECT_EQ(0, sdk4200_next_events(c, &e, 1, 0)) << "a failed connect by the host is told by its result only";
  EXPECT_EQ(SDK4200_OK, sdk4200_close(c));
}

// A host slower than the platform: the queue holds back the link rather
// than dropping anything, and every event arrives in order.
TEST(InstanceInterface, AFullQueueHoldsThePlatformBackAndLosesNothing) {
  sim::Platform platform;
  ASSERT_TRUE(platform.listen("127.0.0.1", 0));
  sdk4200_client* c = openPull("slow", 4);
  ASSERT_EQ(SDK4200_OK, sdk4200_connect(c, "127.0.0.1", platform.port(), 3000));
  ASSERT_TRUE(platform.waitForClient(kWaitMs));
  constexpr int kEvents = 2000;
  sim::Bytes stream = sim::packet(sim::kCidInfo, 0, sim::cidRecord("1130", 1, "fire", "zone"));
  for (int i = 0; i < kEvents; ++i) sim::append(stream, machineStatus("10.0.0.3", i));
  ASSERT_TRUE(platform.send(stream));
  plat::sleepMs(300);

  // With the queue full, the host's own calls that deliver still return:
  // what waits for room never holds what they need.
  std::atomic<int64_t> listing{0};
  std::thread lister([&] { listing.store(sdk4200_query_dictionary(c)); });
  for (int i = 0; i < 500 && listing.load() == 0; ++i) plat::sleepMs(10);
  EXPECT_GT(listing.load(), 0) << "the dictionary listing waited behind the full queue";
  if (listing.load() == 0) {  // let it go, so that the test ends
    sdk4200_event drain[64];
    while (listing.load() == 0) sdk4200_next_events(c, drain, 64, 10);
  }
  lister.join();

  // Untaken, the queue holds its limit of statuses and no more.
  sdk4200_event first[64];
  int32_t firstCount = sdk4200_next_events(c, first, 64, 1000);
  std::vector<Got> got;
  int firstStatuses = 0;
  for (int32_t i = 0; i < firstCount; ++i) {
    got.push_back(copyOf(first[i]));
    firstStatuses += first[i].kind == SDK4200_EVENT_MACHINE_STATUS ? 1 : 0;
  }
  EXPECT_GT(firstStatuses, 0);
  EXPECT_LE(firstStatuses, 4);
  EXPECT_EQ(1u, countKind(got, SDK4200_EVENT_DICTIONARY_ENTRY));
  sdk4200_event batch[3];
  uint64_t deadline = plat::monotonicMs() + 30000;
  while (countKind(got, SDK4200_EVENT_MACHINE_STATUS) < kEvents && plat::monotonicMs() < deadline) {
    int32_t n = sdk4200_next_events(c, batch, 3, 100);
    ASSERT_GE(n, 0);
    ASSERT_LE(n, 3);
    for (int32_t i = 0; i < n; ++i) got.push_back(copyOf(batch[i]));
  }
  int next = 0;
  for (const Got& g : got) {
    if (g.kind != SDK4200_EVENT_MACHINE_STATUS) continue;
    ASSERT_NE(std::string::npos, g.text.find("\"status\":" + std::to_string(next) + "}")) << g.text;
    ++next;
  }
  EXPECT_EQ(kEvents, next);
  EXPECT_EQ(SDK4200_OK, sdk4200_close(c));
}

// The callback form: a close from another thread while the client's
// callback is stuck returns within its bounds, and the client is freed only
// when the callback's thread lets it go (AddressSanitizer sees a use after
// the free otherwise).
struct Stuck {
  std::atomic<int> statuses{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
};

void SDK4200_CALL onStuckEvent(void* context, const sdk4200_event* e) {
  auto& s = *static_cast<Stuck*>(context);
  if (e->kind != SDK4200_EVENT_MACHINE_STATUS) return;
  s.statuses.fetch_add(1);
  s.inside.store(true);
  for (int i = 0; i < 3000 && !s.release.load(); ++i) plat::sleepMs(5);
  s.returned.store(true);
}

TEST(InstanceInterface, CloseWhileTheCallbackIsStuckFreesTheClientOnlyAfterIt) {
  sim::Platform platform;
  ASSERT_TRUE(platform.listen("127.0.0.1", 0));
  Stuck stuck;
  sdk4200_options o;
  sdk4200_options_init(&o);
  o.on_event = onStuckEvent;
  o.event_context = &stuck;
  sdk4200_client* c = nullptr;
  ASSERT_EQ(SDK4200_OK, sdk4200_open(&o, &c));
  ASSERT_EQ(SDK4200_OK, sdk4200_connect(c, "127.0.0.1", platform.port(), 3000));
  ASSERT_TRUE(platform.waitForClient(kWaitMs));
  sdk4200_event unused;
  EXPECT_EQ(SDK4200_E_STATE, sdk4200_next_events(c, &unused, 1, 0))
      << "the callback form has nothing to pull";
  ASSERT_TRUE(platform.send(machineStatus("10.0.0.4", 1)));
  for (int i = 0; i < 2000 && !stuck.inside.load(); ++i) plat::sleepMs(5);
  ASSERT_TRUE(stuck.inside.load());
  EXPECT_EQ(SDK4200_OK, sdk4200_close(c));  // bounded: gives up on the stuck thread
  EXPECT_FALSE(stuck.returned.load());
  stuck.release.store(true);
  for (int i = 0; i < 2000 && !stuck.returned.load(); ++i) plat::sleepMs(5);
  EXPECT_TRUE(stuck.returned.load());
  plat::sleepMs(200);  // the thread's last hold goes as it ends
  EXPECT_EQ(1, stuck.statuses.load());
}

// Clients opened, connected and closed many times: descriptors and threads
// come back to where they were.
TEST(InstanceInterface, ManyOpensAndClosesLeaveNothingBehind) {
  sim::Platform platform;
  ASSERT_TRUE(platform.listen("127.0.0.1", 0));
  // One round first, so that what stays for the process (the log file)
  // is there before counting.
  constexpr int kRounds = 200;
  for (int round = 0; round <= kRounds; ++round) {
    static int fdsBefore = 0, threadsBefore = 0;
    static size_t heapBefore = 0;
    if (round == 1) {
      fdsBefore = countEntries("/proc/self/fd");
      threadsBefore = countEntries("/proc/self/task");
      heapBefore = heapInUse();
    }
    sdk4200_client* a = openPull(nullptr);
    sdk4200_client* b = openPull(nullptr);
    ASSERT_EQ(SDK4200_OK, sdk4200_connect(a, "127.0.0.1", platform.port(), 3000));
    ASSERT_EQ(SDK4200_OK, sdk4200_connect(b, "127.0.0.1", platform.port(), 3000));
    EXPECT_GT(sdk4200_get_machine_list(a), 0);
    ASSERT_EQ(SDK4200_OK, sdk4200_close(a));
    ASSERT_EQ(SDK4200_OK, sdk4200_close(b));
    if (round == kRounds) {
      bool flat = false;
      for (int i = 0; i < 500 && !flat; ++i) {
        flat = countEntries("/proc/self/fd") <= fdsBefore && countEntries("/proc/self/task") <= threadsBefore;
        if (!flat) plat::sleepMs(10);
      }
      EXPECT_TRUE(flat) << "descriptors " << countEntries("/proc/self/fd") << " (were " << fdsBefore
                        << "), threads " << countEntries("/proc/self/task") << " (were " << threadsBefore
                        << ")";
      // A client holds more than 12 MiB (its message buffer, FIFO and
      // answer buffers): one left behind of the 400 would show.
      EXPECT_LT(heapInUse(), heapBefore + (4u << 20)) << "heap was " << heapBefore;
    }
  }
}

struct Lines {
  std::mutex mutex;
  std::vector<std::string> lines;
};

void SDK4200_CALL onLogLine(void* context, int, const char* line) {
  auto& l = *static_cast<Lines*>(context);
  std::lock_guard<std::mutex> lock(l.mutex);
  l.lines.emplace_back(line);
}

TEST(InstanceInterface, ALogCallbackGetsTheClientsLines) {
  Lines lines;
  sdk4200_options o;
  sdk4200_options_init(&o);
  o.log_fn = onLogLine;
  o.log_context = &lines;
  sdk4200_client* c = nullptr;
  ASSERT_EQ(SDK4200_OK, sdk4200_open(&o, &c));
  EXPECT_EQ(SDK4200_E_REFUSED, sdk4200_connect(c, "127.0.0.1", 1, 1000));
  sim::Platform platform;
  ASSERT_TRUE(platform.listen("127.0.0.1", 0));
  ASSERT_EQ(SDK4200_OK, sdk4200_connect(c, "127.0.0.1", platform.port(), 3000));
  ASSERT_EQ(SDK4200_OK, sdk4200_close(c));
  std::lock_guard<std::mutex> lock(lines.mutex);
  bool failed = false, ok = false, ended = false;
  for (const std::string& l : lines.lines) {
    failed = failed || l == "connectServer failed: refused, 127.0.0.1:1";
    ok = ok || l == "connectServer ok";
    ended = ended || l == "link ended: uninit";
  }
  EXPECT_TRUE(failed && ok && ended) << lines.lines.size() << " lines";
}

// A client's own daily file in its directory: every line of it headed with
// the client's name, so that lines of several clients read apart.
TEST(InstanceInterface, ALogDirectoryGetsADailyFileWithTheClientsName) {
  char dir[] = "/tmp/sdk4200-log-XXXXXX";
#if defined(_WIN32)
  GTEST_SKIP() << "a POSIX temporary directory";
#else
  ASSERT_NE(nullptr, mkdtemp(dir));
#endif
  sdk4200_options o;
  sdk4200_options_init(&o);
  o.name = "north";
  o.log_dir = dir;
  sdk4200_client* c = nullptr;
  ASSERT_EQ(SDK4200_OK, sdk4200_open(&o, &c));
  sim::Platform platform;
  ASSERT_TRUE(platform.listen("127.0.0.1", 0));
  ASSERT_EQ(SDK4200_OK, sdk4200_connect(c, "127.0.0.1", platform.port(), 3000));
  ASSERT_EQ(SDK4200_OK, sdk4200_close(c));
  std::string text;
  DIR* d = opendir(dir);
  ASSERT_NE(nullptr, d);
  int files = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.rfind("PAX4200SDK", 0) != 0) continue;
    ++files;
    std::string path = std::string(dir) + "/" + name;
    FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(nullptr, f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    std::remove(path.c_str());
  }
  closedir(d);
  rmdir(dir);
  EXPECT_EQ(1, files);
  EXPECT_NE(std::string::npos, text.find("] north: connectServer ok\r\n")) << text;
  EXPECT_NE(std::string::npos, text.find("] north: link ended: uninit\r\n")) << text;
}

}  // namespace
