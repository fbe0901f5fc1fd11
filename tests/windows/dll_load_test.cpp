// SDK4200Client.dll as a Windows host meets it: loaded with LoadLibrary,
// each export found by its undecorated name with GetProcAddress, messages
// through a __stdcall callback, and the unload with FreeLibrary, also
// without uninit, and the end of a process that never called uninit.
//
// The end-to-end suite covers the behaviour through the import library;
// this program covers what only a run-time load shows.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
// after windows.h, which they need
#include <tlhelp32.h>
#include <winver.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SDK4200Client.h"
#include "sim_platform.h"

namespace {

constexpr int kWaitMs = 5000;

// ---- The exports, found at run time ----------------------------------------

struct Api {
  HMODULE module = nullptr;
  int(SDK4200_CDECL* init)(MessageCallback, int) = nullptr;
  int(SDK4200_CDECL* uninit)() = nullptr;
  int(SDK4200_CDECL* connect)(const char*, int, int) = nullptr;
  int(SDK4200_CDECL* disconnect)() = nullptr;
  int(SDK4200_CDECL* operatePlace)(int, int, int) = nullptr;
  int(SDK4200_CDECL* operateRemove)(int, int, int) = nullptr;
  int(SDK4200_CDECL* operateBypass)(int, int, int) = nullptr;
  int(SDK4200_CDECL* operatePlaceGx204)(int, int, int) = nullptr;
  int(SDK4200_CDECL* operateBypassGx204)(int, int, int, int) = nullptr;
  int(SDK4200_CDECL* getMachineList)() = nullptr;
  int(SDK4200_CDECL* getMachineAreaInfo)(int) = nullptr;
  int(SDK4200_CDECL* setExportType)(int) = nullptr;
  int(SDK4200_CDECL* queryCidInfo)() = nullptr;
};

std::wstring dllPath() {
  wchar_t exe[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring path(exe, n);
  return path.substr(0, path.find_last_of(L"\\/") + 1) + L"SDK4200Client.dll";
}

bool dllLoaded() { return GetModuleHandleW(L"SDK4200Client.dll") != nullptr; }

template <class Fn>
bool resolve(HMODULE module, const char* name, Fn* slot) {
  FARPROC p = GetProcAddress(module, name);
  static_assert(sizeof p == sizeof *slot, "function pointer sizes differ");
  std::memcpy(slot, &p, sizeof p);
  return p != nullptr;
}

// Loads the DLL from beside this program and resolves all thirteen exports.
::testing::AssertionResult load(Api& api) {
  api.module = LoadLibraryW(dllPath().c_str());
  if (!api.module) return ::testing::AssertionFailure() << "LoadLibrary failed: " << GetLastError();
  bool all = resolve(api.module, "vexa_pax4200_client_init", &api.init) &&
             resolve(api.module, "vexa_pax4200_client_uninit", &api.uninit) &&
             resolve(api.module, "vexa_pax4200_client_connect", &api.connect) &&
             resolve(api.module, "vexa_pax4200_client_disconnect", &api.disconnect) &&
             resolve(api.module, "vexa_pax4200_client_operate_place", &api.operatePlace) &&
             resolve(api.module, "vexa_pax4200_client_operate_remove", &api.operateRemove) &&
             resolve(api.module, "vexa_pax4200_client_operate_bypass", &api.operateBypass) &&
             resolve(api.module, "vexa_pax4200_client_operate_place_gx204", &api.operatePlaceGx204) &&
             resolve(api.module, "vexa_pax4200_client_operate_bypass_gx204", &api.operateBypassGx204) &&
             resolve(api.module, "vexa_pax4200_client_get_machinelist", &api.getMachineList) &&
             resolve(api.module, "vexa_pax4200_client_get_machine_areainfo", &api.getMachineAreaInfo) &&
             resolve(api.module, "vexa_pax4200_client_set_export_type", &api.setExportType) &&
             resolve(api.module, "vexa_pax4200_client_query_cidinfo", &api.queryCidInfo);
  if (!all) return ::testing::AssertionFailure() << "an export is missing";
  return ::testing::AssertionSuccess();
}

// ---- Messages through the __stdcall callback -------------------------------

struct Delivered {
  std::string text;
  const char* address;  // where the library kept it
};

std::mutex g_mutex;
std::condition_variable g_changed;
std::vector<Delivered> g_messages;

void SDK4200_STDCALL onMessage(const char* text, int length) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_messages.push_back({std::string(text, static_cast<size_t>(length)), text});
  }
  g_changed.notify_all();
}

size_t messageCount() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_messages.size();
}

// Waits for a message that contains part; returns it, or an empty one.
Delivered waitForMessage(const std::string& part) {
  std::unique_lock<std::mutex> lock(g_mutex);
  Delivered found{{}, nullptr};
  g_changed.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
    for (const Delivered& m : g_messages)
      if (m.text.find(part) != std::string::npos) {
        found = m;
        return true;
      }
    return false;
  });
  return found;
}

// ---- What the process holds --------------------------------------------------

using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

// The threads of this process whose names the library gave them.
int libraryThreads() {
  GetThreadDescriptionFn describe = nullptr;
  resolve(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription", &describe);
  if (!describe) return -1;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    if (!thread) continue;
    PWSTR name = nullptr;
    if (SUCCEEDED(describe(thread, &name)) && name) {
      if (std::wcsncmp(name, L"sdk4200-", 8) == 0) ++count;
      LocalFree(name);
    }
    CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return count;
}

bool waitForLibraryThreads(int count) {
  for (int i = 0; i < kWaitMs / 10; ++i) {
    if (libraryThreads() == count) return true;
    Sleep(10);
  }
  return false;
}

bool committed(const void* address) {
  MEMORY_BASIC_INFORMATION info;
  return VirtualQuery(address, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT;
}

class DllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dllLoaded());
    ASSERT_TRUE(platform.listen("127.0.0.1", 0));
  }
  void TearDown() override {
    if (api.module) {
      api.uninit();
      FreeLibrary(api.module);
    }
    platform.stop();
  }
  // Starts a child in `mode`, sends it the machine message on whose callback
  // it blocks, and expects it to end with code 0 and leave the platform.
  void runChildWithABlockedCallback(const wchar_t* mode);
  void unload() {
    ASSERT_TRUE(FreeLibrary(api.module));
    api = Api();
    ASSERT_FALSE(dllLoaded());
  }

  Api api;
  sim::Platform platform;
};

}  // namespace

TEST_F(DllTest, ExportsAreFoundUnderTheirUndecoratedNamesOnly) {
  ASSERT_TRUE(load(api));
  for (const char* decorated :
       {"_vexa_pax4200_client_init", "vexa_pax4200_client_init@8", "DllMain", "DllMain@12"})
    EXPECT_EQ(nullptr, GetProcAddress(api.module, decorated)) << decorated;
}

TEST_F(DllTest, VersionResourceNamesTheHeaderVersion) {
  std::wstring path = dllPath();
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_NE(0u, size);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize));
  EXPECT_EQ(MAKELONG(SDK4200CLIENT_VERSION_MINOR, SDK4200CLIENT_VERSION_MAJOR),
            static_cast<LONG>(fixed->dwFileVersionMS));
  EXPECT_EQ(MAKELONG(0, SDK4200CLIENT_VERSION_PATCH), static_cast<LONG>(fixed->dwFileVersionLS));
  EXPECT_EQ(static_cast<DWORD>(VFT_DLL), fixed->dwFileType);
  for (const wchar_t* key :
       {L"\\StringFileInfo\\040904B0\\ProductVersion", L"\\StringFileInfo\\040904B0\\FileVersion"}) {
    wchar_t* text = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&text), &length)) << key;
    EXPECT_EQ(std::wstring(L"" SDK4200CLIENT_VERSION_STRING), std::wstring(text)) << key;
  }
}

// A short scenario through the resolved exports: every one of them is called
// and does its work against the platform.
TEST_F(DllTest, EveryResolvedExportWorksAgainstThePlatform) {
  ASSERT_TRUE(load(api));
  EXPECT_EQ(0, api.connect("127.0.0.1", platform.port(), 1)) << "before init";
  ASSERT_EQ(1, api.init(&onMessage, 0));
  ASSERT_EQ(1, api.setExportType(2));
  ASSERT_EQ(1, api.connect("127.0.0.1", platform.port(), 3));
  EXPECT_NE(nullptr, waitForMessage("<message>system</message><status>1</status>").address);
  ASSERT_TRUE(platform.waitForClient(kWaitMs));

  EXPECT_EQ(1, api.setExportType(2)) << "on a live link the platform is told";
  EXPECT_EQ(1516, api.operatePlace(1, 2, 3));
  EXPECT_EQ(1516, api.operateRemove(1, 2, 3));
  EXPECT_EQ(1516, api.operateBypass(1, 2, 3));
  EXPECT_EQ(1516, api.operatePlaceGx204(1, 2, 3));
  EXPECT_EQ(1516, api.operateBypassGx204(1, 2, 3, 4));
  EXPECT_EQ(1, api.getMachineList());
  EXPECT_EQ(1, api.getMachineAreaInfo(5));
  ASSERT_TRUE(platform.waitForType(0x0401, 1, kWaitMs));
  for (int32_t type : {0x0500, 0x0305, 0x0306, 0x0307, 0x0308, 0x0309, 0x0400, 0x0401})
    EXPECT_EQ(1u, platform.countOfType(type)) << std::hex << type;

  // The dictionary entry, then an alarm that names it, then the listing.
  sim::Bytes stream = sim::packet(0x0302, 0, sim::cidRecord("130", 1, "fire", "smoke"));
  sim::append(stream, sim::packet(0x0303, 0, sim::alarmPayload(1, 2, "10.0.0.9", 7000, {{1, 0x0130, 3, 4}})));
  ASSERT_TRUE(platform.send(stream));
  EXPECT_NE(nullptr,
            waitForMessage("<cidcode>130</cidcode><cidlevel>1</cidlevel><cidtype>fire</cidtype>").address);
  ASSERT_EQ(1, api.queryCidInfo());
  EXPECT_NE(nullptr, waitForMessage("<message>cidinfo</message>").address);

  ASSERT_EQ(1, api.disconnect());
  EXPECT_NE(nullptr, waitForMessage("<status>0</status>").address);
  EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
  EXPECT_EQ(0, api.queryCidInfo()) << "the link is down";
  EXPECT_EQ(1, api.uninit());
  EXPECT_EQ(0, api.uninit());
  unload();
}

// FreeLibrary without uninit: the unload performs uninit (the link closes,
// no message follows, the library's threads end) and releases the message
// buffer; a new load starts afresh. Unloading at once after connect, several
// times, also meets threads that have only just begun.
TEST_F(DllTest, FreeLibraryWithoutUninitClosesTheLinkAndReleasesTheBuffer) {
  ASSERT_EQ(0, libraryThreads()) << "the system names threads";
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(load(api));
    ASSERT_EQ(1, api.init(&onMessage, 1));
    ASSERT_EQ(1, api.connect("127.0.0.1", platform.port(), 3));
    Delivered up = waitForMessage("\"status\":1");
    ASSERT_NE(nullptr, up.address);
    EXPECT_TRUE(committed(up.address));
    EXPECT_TRUE(waitForLibraryThreads(3)) << "supervisor, receive and output";
    size_t before = messageCount();

    unload();
    EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
    EXPECT_FALSE(committed(up.address)) << "the message buffer is released";
    EXPECT_TRUE(waitForLibraryThreads(0));
    EXPECT_EQ(before, messageCount()) << "uninit clears the callback before it closes";
    EXPECT_TRUE(platform.waitForConnections(round, kWaitMs));

    std::lock_guard<std::mutex> lock(g_mutex);
    g_messages.clear();
  }
}

// This program run again as a child process with other arguments, so that
// a crash fails the test rather than the run.
struct ChildRun {
  PROCESS_INFORMATION process;
  bool started;
};

ChildRun startChild(const std::wstring& arguments) {
  wchar_t exe[MAX_PATH];
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(exe) + L"\" " + arguments;
  STARTUPINFOW startup;
  std::memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  ChildRun run;
  std::memset(&run.process, 0, sizeof run.process);
  run.started = CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                               &run.process);
  return run;
}

::testing::AssertionResult endsWithCodeZero(ChildRun& run, DWORD timeoutMs) {
  DWORD waited = WaitForSingleObject(run.process.hProcess, timeoutMs);
  if (waited != WAIT_OBJECT_0)
    TerminateProcess(run.process.hProcess, 99);  // the test has failed; end the child
  DWORD code = 0;
  GetExitCodeProcess(run.process.hProcess, &code);
  CloseHandle(run.process.hThread);
  CloseHandle(run.process.hProcess);
  if (waited != WAIT_OBJECT_0) return ::testing::AssertionFailure() << "the child did not end in time";
  if (code != 0) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(code));
    return ::testing::AssertionFailure() << "the child ended with " << text;
  }
  return ::testing::AssertionSuccess();
}

// A process that ends with the library loaded, initialised and connected
// ends at once and cleanly: the unload at process exit waits for nothing.
TEST_F(DllTest, ProcessEndsPromptlyWithoutUninit) {
  ChildRun child = startChild(L"--exit-while-connected " + std::to_wstring(platform.port()));
  ASSERT_TRUE(child.started);
  EXPECT_TRUE(platform.waitForConnections(1, kWaitMs));
  EXPECT_TRUE(endsWithCodeZero(child, kWaitMs));
  EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
}

// The child of ProcessEndsPromptlyWithoutUninit: connects, then returns from
// main with the link up and the library's threads running.
int exitWhileConnected(int port) {
  Api api;
  if (!load(api) || api.init(&onMessage, 1) != 1 || api.connect("127.0.0.1", port, 3) != 1) return 1;
  if (waitForMessage("\"status\":1").address == nullptr) return 2;
  return 0;
}

void DllTest::runChildWithABlockedCallback(const wchar_t* mode) {
  ChildRun child = startChild(std::wstring(mode) + L" " + std::to_wstring(platform.port()));
  ASSERT_TRUE(child.started);
  ASSERT_TRUE(platform.waitForClient(kWaitMs));
  ASSERT_TRUE(platform.sendPacket(0x0304, 0, sim::machinePayload(1, 2, "10.0.0.7", 5000, 1)));
  EXPECT_TRUE(endsWithCodeZero(child, 40000));
  EXPECT_TRUE(platform.waitForClientGone(kWaitMs));
}

// The host's callback is still running on the library's thread (it blocks
// for 20 s on an event) when the host calls uninit and FreeLibrary. When it
// returns, that thread must find the library's code still mapped: the
// child survives, instead of ending with an access violation. The block
// outlasts uninit's waits and those of an unload that finds the module
// unpinned (some 10 s in all), so that the callback returns only after
// such an unload would have unmapped the code.
TEST_F(DllTest, UnloadWhileACallbackRunsKeepsTheCode) {
  runChildWithABlockedCallback(L"--callback-outlives-unload");
}

// FreeLibrary without uninit while the host's callback blocks on the
// library's thread: the unload handling closes the link, gives the thread
// its grace and tries for the message buffer, each wait bounded, and runs
// once (from the DLL's entry point, not again from its static destructor):
// some 9 s in all, where twice would take 16.
TEST_F(DllTest, UnloadWithoutUninitWhileACallbackBlocksWaitsOnce) {
  runChildWithABlockedCallback(L"--unload-while-a-callback-blocks");
}

constexpr ULONGLONG kUnloadWithStuckCallbackMs = 12500;

std::atomic<bool> g_callbackInside{false};
std::atomic<bool> g_callbackReturned{false};

void SDK4200_STDCALL onMessageThenBlock(const char* text, int length) {
  onMessage(text, length);
  if (std::strstr(text, "\"machine\"") && !g_callbackInside.exchange(true)) {
    Sleep(20000);
    g_callbackReturned.store(true);
  }
}

// The child of UnloadWhileACallbackRunsKeepsTheCode.
int callbackOutlivesUnload(int port) {
  Api api;
  if (!load(api) || api.init(&onMessageThenBlock, 0) != 1 || api.connect("127.0.0.1", port, 3) != 1) return 1;
  for (int i = 0; i < kWaitMs / 10 && !g_callbackInside.load(); ++i) Sleep(10);
  if (!g_callbackInside.load()) return 2;
  if (api.uninit() != 1) return 3;
  FreeLibrary(api.module);
  for (int i = 0; i < 2000 && !g_callbackReturned.load(); ++i) Sleep(10);
  if (!g_callbackReturned.load()) return 4;
  Sleep(1000);  // the library's thread returns into the library and ends
  return 0;
}

// The child of UnloadWithoutUninitWhileACallbackBlocksWaitsOnce: the exit
// code is 0 when FreeLibrary returned within the bound, else 100 plus its
// seconds.
int unloadWhileACallbackBlocks(int port) {
  Api api;
  if (!load(api) || api.init(&onMessageThenBlock, 0) != 1 || api.connect("127.0.0.1", port, 3) != 1) return 1;
  for (int i = 0; i < kWaitMs / 10 && !g_callbackInside.load(); ++i) Sleep(10);
  if (!g_callbackInside.load()) return 2;
  ULONGLONG start = GetTickCount64();
  FreeLibrary(api.module);
  ULONGLONG took = GetTickCount64() - start;
  std::printf("FreeLibrary took %lu ms\n", static_cast<unsigned long>(took));
  // The process ends before the callback returns into the unloaded code.
  return took < kUnloadWithStuckCallbackMs ? 0 : 100 + static_cast<int>(took / 1000);
}

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--exit-while-connected") == 0)
    return exitWhileConnected(std::atoi(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "--callback-outlives-unload") == 0)
    return callbackOutlivesUnload(std::atoi(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "--unload-while-a-callback-blocks") == 0)
    return unloadWhileACallbackBlocks(std::atoi(argv[2]));
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
