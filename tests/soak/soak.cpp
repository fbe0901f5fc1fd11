// Soak run against the simulator on 127.0.0.1: many connect/close cycles,
// then a long stream of alarms through one link. It measures open
// descriptors, threads, resident memory and heap in use before and after,
// counts the alarms sent and received, and fails when an alarm is lost or
// arrives out of order, or when descriptors, threads or heap in use grow.
//
//   sdk_soak [--cycles N] [--alarms N]     (default 1000 cycles, 1000000 alarms)
//
// The short form runs with the tests; the long one is run by hand.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <dirent.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "SDK4200Client.h"
#include "sim_platform.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SOAK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SOAK_SANITIZED 1
#endif
#endif

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kEntriesPerAlarm = 10;  // alarm messages per packet
constexpr int kWaitMs = 20000;

struct Figures {
  long descriptors = -1;
  long threads = -1;
  long rssKiB = -1;
  long heapKiB = -1;  // bytes handed out by malloc and not freed
};

long countEntries(const char* dir) {
#if defined(__linux__)
  DIR* d = opendir(dir);
  if (!d) return -1;
  long n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - (std::strcmp(dir, "/proc/self/fd") == 0 ? 1 : 0);  // the directory's own descriptor
#else
  (void)dir;
  return -1;
#endif
}

Figures measure() {
  Figures f;
  f.descriptors = countEntries("/proc/self/fd");
  f.threads = countEntries("/proc/self/task");
  if (FILE* s = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, s))
      if (std::strncmp(line, "VmRSS:", 6) == 0) f.rssKiB = std::atol(line + 6);
    std::fclose(s);
  }
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  struct mallinfo2 mi = mallinfo2();
  f.heapKiB = static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
#endif
  return f;
}

// Detached threads leave the task list a moment after they end.
Figures settledFigures(long threads) {
  Figures f = measure();
  for (int i = 0; i < 200 && f.threads > threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    f = measure();
  }
  return f;
}

std::atomic<long> g_connected{0};
std::atomic<long> g_alarms{0};
std::atomic<long> g_outOfOrder{0};
std::atomic<long> g_lastKey{-1};
std::atomic<long> g_notTerminated{0};

// An alarm's order key: the packet number travels in the port field, the
// entry number in the guard code.
void SDK4200_STDCALL onMessage(const char* text, int length) {
  if (text[length] != '\0') ++g_notTerminated;
  if (std::strncmp(text, "{\"message\":\"alarm\"", 18) == 0) {
    const char* port = std::strstr(text, "\"port\":");
    const char* guard = std::strstr(text, "\"guardcode\":");
    long key = port && guard ? std::atol(port + 7) * kEntriesPerAlarm + std::atol(guard + 12) : -2;
    if (key != g_lastKey.load() + 1) ++g_outOfOrder;
    g_lastKey.store(key);
    ++g_alarms;
  } else if (std::strstr(text, "\"status\":1,")) {
    ++g_connected;
  }
}

sim::Bytes alarmPacket(int32_t number) {
  std::vector<sim::AlarmEntry> entries;
  for (int i = 0; i < kEntriesPerAlarm; ++i) entries.push_back({1, 0x130, 1, static_cast<uint8_t>(i)});
  return sim::packet(0x0303, 0, sim::alarmPayload(1, 2, "10.0.0.8", number, entries));
}

bool waitUntil(const std::atomic<long>& value, long target) {
  auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
  while (value.load() < target) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void printFigures(const char* what, const Figures& before, const Figures& after) {
  std::printf("%-28s %12s %12s\n", what, "before", "after");
  std::printf("  %-26s %12ld %12ld\n", "open descriptors", before.descriptors, after.descriptors);
  std::printf("  %-26s %12ld %12ld\n", "threads", before.threads, after.threads);
  std::printf("  %-26s %12ld %12ld\n", "resident memory (KiB)", before.rssKiB, after.rssKiB);
  std::printf("  %-26s %12ld %12ld\n", "heap in use (KiB)", before.heapKiB, after.heapKiB);
}

bool unchanged(const Figures& before, const Figures& after) {
  bool ok = before.descriptors == after.descriptors && before.threads == after.threads;
#if !defined(SOAK_SANITIZED)
  // A leaked link would keep its 17.5 MiB of buffers; allow allocator slack.
  if (before.heapKiB >= 0 && after.heapKiB - before.heapKiB > 1024) ok = false;
#endif
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  long cycles = 1000, alarms = 1000000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--cycles") == 0) cycles = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--alarms") == 0) alarms = std::atol(argv[i + 1]);
  }
  sim::Platform platform;
  if (!platform.listen("127.0.0.1", 0)) return 2;
  if (vexa_pax4200_client_init(onMessage, 0) != 1) return 2;
  bool ok = true;

  // Cycles: connect, one alarm through, close. A first cycle warms up the
  // allocator and the log file before the figures are taken.
  auto cycle = [&](int32_t number) {
    long up = g_connected.load();
    long got = g_alarms.load();
    if (vexa_pax4200_client_connect("127.0.0.1", platform.port(), 5) != 1 ||
        !waitUntil(g_connected, up + 1) || !platform.waitForClient(kWaitMs))
      return false;
    g_lastKey.store(static_cast<long>(number) * kEntriesPerAlarm - 1);
    if (!platform.send(alarmPacket(number)) || !waitUntil(g_alarms, got + kEntriesPerAlarm)) return false;
    vexa_pax4200_client_disconnect();
    return platform.waitForClientGone(kWaitMs);
  };
  if (!cycle(0)) return 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Figures before = measure();
  auto start = Clock::now();
  long done = 0;
  for (; done < cycles && ok; ++done) ok = cycle(static_cast<int32_t>(done + 1));
  double cycleSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  Figures afterCycles = settledFigures(before.threads);
  if (!ok) std::printf("cycle %ld failed\n", done);
  std::printf("connect/close cycles: %ld in %.1f s\n", done, cycleSeconds);
  printFigures("after the cycles", before, afterCycles);
  ok = ok && unchanged(before, afterCycles);

  // One link, many alarms.
  long up = g_connected.load();
  if (vexa_pax4200_client_connect("127.0.0.1", platform.port(), 5) != 1 || !waitUntil(g_connected, up + 1) ||
      !platform.waitForClient(kWaitMs))
    return 2;
  g_alarms.store(0);
  g_outOfOrder.store(0);
  g_lastKey.store(-1);
  long packets = (alarms + kEntriesPerAlarm - 1) / kEntriesPerAlarm;
  long sent = packets * kEntriesPerAlarm;
  start = Clock::now();
  sim::Bytes batch;
  for (long p = 0; p < packets; ++p) {
    sim::append(batch, alarmPacket(static_cast<int32_t>(p)));
    if (batch.size() >= 64 * 1024 || p + 1 == packets) {
      if (!platform.send(batch)) {
        std::printf("the platform could not send at packet %ld\n", p);
        ok = false;
        break;
      }
      batch.clear();
    }
  }
  bool arrived = waitUntil(g_alarms, sent);
  double alarmSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  vexa_pax4200_client_disconnect();
  platform.waitForClientGone(kWaitMs);
  Figures after = settledFigures(before.threads);
  vexa_pax4200_client_uninit();
  long received = g_alarms.load();
  std::printf("alarm messages: sent %ld, received %ld, lost %ld, out of order %ld, in %.1f s (%.0f/s)\n",
              sent, received, sent - received, g_outOfOrder.load(), alarmSeconds, received / alarmSeconds);
  std::printf("texts not NUL-terminated: %ld\n", g_notTerminated.load());
  printFigures("after the alarms", before, after);
  ok = ok && arrived && received == sent && g_outOfOrder.load() == 0 && g_notTerminated.load() == 0 &&
       unchanged(before, after);
  std::printf("%s\n", ok ? "soak passed" : "soak FAILED");
  return ok ? 0 : 1;
}
