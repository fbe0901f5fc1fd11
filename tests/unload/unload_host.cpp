// A host that loads the library at run time with dlopen, the way a plug-in
// host does, against a platform peer of its own on 127.0.0.1:
//
//   sdk_unload_host LIBRARY callback-outlives-unload
//       the callback blocks for 15 s on the first event; meanwhile the host
//       calls uninit and unloads the library. Exits 0 when the process
//       survives the callback's return (a crash ends it by a signal).
//   sdk_unload_host LIBRARY load-cycles N
//       N cycles of load, init, connect, uninit, unload. Exits 0 when open
//       descriptors and heap in use are where they were after the first
//       cycles; prints the figures.
//   sdk_unload_host LIBRARY exit-while-callback-blocks
//       a child process returns from main while its callback blocks for
//       20 s on the first event. Exits 0 when the child has ended within
//       4 s: at process end the library waits for nothing.
//   sdk_unload_host LIBSDK4200 instance-clients-unload
//       the instance interface's library: two clients open, one connects
//       and disconnects, both close, the host unloads the library. Exits 0
//       when the library is gone from the process (nothing pinned it).
//   sdk_unload_host LIBRARY forked-child-exits
//       the host connects, then forks a child that exits at once (its
//       static destructors run the library's unload). Exits 0 when the
//       parent's link is still up and still delivers.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "SDK4200Client.h"
#include "sdk4200.h"
#include "sim_codec.h"
#include "sim_packet_types.h"
#include "sim_platform.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWaitMs = 10000;

struct Api {
  void* handle = nullptr;
  int (*init)(MessageCallback, int) = nullptr;
  int (*uninit)() = nullptr;
  int (*connect)(const char*, int, int) = nullptr;
};

template <class Fn>
bool resolve(void* handle, const char* name, Fn* slot) {
  void* p = dlsym(handle, name);
  std::memcpy(slot, &p, sizeof p);
  return p != nullptr;
}

bool load(const char* path, Api* api) {
  api->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!api->handle) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return false;
  }
  return resolve(api->handle, "vexa_pax4200_client_init", &api->init) &&
         resolve(api->handle, "vexa_pax4200_client_uninit", &api->uninit) &&
         resolve(api->handle, "vexa_pax4200_client_connect", &api->connect);
}

std::atomic<int> g_connected{0};
std::atomic<bool> g_inside{false};
std::atomic<bool> g_returned{false};
std::atomic<int> g_blockMs{0};

void SDK4200_STDCALL onMessage(const char* text, int) {
  if (std::strstr(text, "\"status\":1,")) ++g_connected;
  if (std::strstr(text, "\"machine\"") && !g_inside.exchange(true)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_blockMs.load()));
    g_returned.store(true);
  }
}

template <class Pred>
bool waitFor(Pred pred, int ms) {
  for (int i = 0; i < ms / 5; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

int callbackOutlivesUnload(const char* path, sim::Platform& platform) {
  Api api;
  // Longer than uninit's waits and those of an unload that finds the
  // module unpinned (some 10 s in all): the callback returns only after
  // such an unload would have unmapped the code.
  g_blockMs.store(15000);
  if (!load(path, &api) || api.init(&onMessage, 0) != 1 || api.connect("127.0.0.1", platform.port(), 3) != 1)
    return 2;
  if (!platform.waitForClient(kWaitMs)) return 3;
  platform.sendPacket(sim::kMachineStatus, 0, sim::machinePayload(1, 2, "10.0.0.7", 5000, 1));
  if (!waitFor([] { return g_inside.load(); }, kWaitMs)) return 4;
  Clock::time_point t = Clock::now();
  api.uninit();
  double took = std::chrono::duration<double>(Clock::now() - t).count();
  std::printf("uninit returned after %.1f s, the callback %s\n", took,
              g_returned.load() ? "had returned" : "still runs");
  dlclose(api.handle);
  // The library's thread returns from the callback into the library's code.
  if (!waitFor([] { return g_returned.load(); }, 20000)) return 5;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  std::printf("the callback returned after the unload; the process lives\n");
  return 0;
}

long openDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  long n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n - 1;  // the directory's own
}

long heapKiB() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
}

bool cycle(const char* path, sim::Platform& platform) {
  Api api;
  int before = g_connected.load();
  bool ok = load(path, &api) && api.init(&onMessage, 0) == 1 &&
            api.connect("127.0.0.1", platform.port(), 3) == 1 &&
            waitFor([&] { return g_connected.load() > before; }, kWaitMs) && api.uninit() == 1;
  if (api.handle) dlclose(api.handle);
  return ok && platform.waitForClientGone(kWaitMs);
}

int loadCycles(const char* path, sim::Platform& platform, int cycles) {
  constexpr int kWarmUp = 5;
  for (int i = 0; i < kWarmUp; ++i)
    if (!cycle(path, platform)) return 2;
  long fds = openDescriptors();
  long heap = heapKiB();
  for (int i = 0; i < cycles; ++i)
    if (!cycle(path, platform)) return 3;
  long fdsAfter = openDescriptors();
  long heapAfter = heapKiB();
  std::printf("after %d load cycles: descriptors %ld -> %ld, heap in use %ld -> %ld KiB\n", cycles, fds,
              fdsAfter, heap, heapAfter);
  // The heap may move by a few blocks of the system's own (the loader's,
  // the thread library's); a leak of the library grows with the cycles.
  bool flat = fdsAfter <= fds && heapAfter - heap <= 64;
  return flat ? 0 : 1;
}

// Runs fn in a child process and returns the seconds until it ended, or a
// negative value when it did not exit with 0.
template <class Fn>
double secondsOfChild(Fn fn, int* ready) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::exit(fn(pipefd[1]));
  }
  close(pipefd[1]);
  char byte = 0;
  *ready = read(pipefd[0], &byte, 1) == 1 ? 1 : 0;
  close(pipefd[0]);
  Clock::time_point t = Clock::now();
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// The child of exit-while-callback-blocks, a process of its own (started
// afresh, so that it inherits no lock a thread of this one held at the
// fork): connects, waits until its callback blocks, says so on readyFd and
// returns from main.
int exitChild(const char* path, int port, int readyFd) {
  g_blockMs.store(20000);
  Api api;
  if (!load(path, &api) || api.init(&onMessage, 0) != 1 || api.connect("127.0.0.1", port, 3) != 1) return 2;
  if (!waitFor([] { return g_inside.load(); }, 3 * kWaitMs)) return 3;
  char byte = 1;
  if (write(readyFd, &byte, 1) != 1) return 4;
  return 0;  // returns from main with the callback blocked
}

int exitWhileCallbackBlocks(const char* path, sim::Platform& platform) {
  std::thread feeder([&] {
    if (platform.waitForClient(3 * kWaitMs))
      platform.sendPacket(sim::kMachineStatus, 0, sim::machinePayload(1, 2, "10.0.0.7", 5000, 1));
  });
  int ready = 0;
  std::string port = std::to_string(platform.port());
  double took = secondsOfChild(
      [&](int readyFd) {
        char fd[16];  // no allocation between the fork and the exec
        std::snprintf(fd, sizeof fd, "%d", readyFd);
        execl("/proc/self/exe", "sdk_unload_host", path, "exit-child", port.c_str(), fd,
              static_cast<char*>(nullptr));
        return 5;  // exec failed
      },
      &ready);
  feeder.join();
  std::printf("the child ended %.1f s after its main returned\n", took);
  return ready && took >= 0 && took < 4.0 ? 0 : 1;
}

int forkedChildExits(const char* path, sim::Platform& platform) {
  Api api;
  if (!load(path, &api) || api.init(&onMessage, 0) != 1 || api.connect("127.0.0.1", platform.port(), 3) != 1)
    return 2;
  if (!platform.waitForClient(kWaitMs)) return 3;
  int ready = 0;
  double took = secondsOfChild(
      [](int readyFd) {
        char byte = 1;
        return write(readyFd, &byte, 1) == 1 ? 0 : 4;
      },
      &ready);
  std::printf("the forked child ended in %.1f s\n", took);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (took < 0 || !platform.clientConnected()) return 4;
  platform.sendPacket(sim::kMachineStatus, 0, sim::machinePayload(1, 2, "10.0.0.7", 5000, 1));
  if (!waitFor([] { return g_inside.load(); }, kWaitMs)) return 5;
  std::printf("the parent's link is up and delivers\n");
  return api.uninit() == 1 ? 0 : 6;
}

int instanceClientsUnload(const char* path, sim::Platform& platform) {
  void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  using Client = sdk4200_client;
  decltype(&sdk4200_open) open = nullptr;
  decltype(&sdk4200_connect) connect = nullptr;
  decltype(&sdk4200_disconnect) disconnect = nullptr;
  decltype(&sdk4200_close) close = nullptr;
  if (!resolve(handle, "sdk4200_open", &open) || !resolve(handle, "sdk4200_connect", &connect) ||
      !resolve(handle, "sdk4200_disconnect", &disconnect) || !resolve(handle, "sdk4200_close", &close))
    return 2;
  Client* a = nullptr;
  Client* b = nullptr;
  if (open(nullptr, &a) != 0 || open(nullptr, &b) != 0) return 3;
  if (connect(a, "127.0.0.1", platform.port(), 3000) != 0) return 4;
  if (disconnect(a) != 0 || close(a) != 0 || close(b) != 0) return 5;
  dlclose(handle);
  if (dlopen(path, RTLD_NOW | RTLD_NOLOAD)) {
    std::fprintf(stderr, "the library stayed loaded after its clients closed\n");
    return 6;
  }
  std::printf("unloaded\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s LIBRARY callback-outlives-unload | load-cycles N | exit-while-callback-blocks | "
                 "forked-child-exits | instance-clients-unload\n",
                 argv[0]);
    return 64;
  }
  if (std::strcmp(argv[2], "exit-child") == 0 && argc == 5)
    return exitChild(argv[1], std::atoi(argv[3]), std::atoi(argv[4]));
  sim::Platform platform;
  if (!platform.listen("127.0.0.1", 0)) return 65;
  if (std::strcmp(argv[2], "callback-outlives-unload") == 0) return callbackOutlivesUnload(argv[1], platform);
  if (std::strcmp(argv[2], "exit-while-callback-blocks") == 0)
    return exitWhileCallbackBlocks(argv[1], platform);
  if (std::strcmp(argv[2], "forked-child-exits") == 0) return forkedChildExits(argv[1], platform);
  if (std::strcmp(argv[2], "instance-clients-unload") == 0) return instanceClientsUnload(argv[1], platform);
  if (std::strcmp(argv[2], "load-cycles") == 0 && argc == 4)
    return loadCycles(argv[1], platform, std::atoi(argv[3]));
  return 64;
}
