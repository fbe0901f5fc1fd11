// The DLL's entry point. The C runtime calls it after it has constructed
// the library's static objects at load, and before it destroys them at
// unload.
//
// Process detach runs under the loader lock, which every thread needs in
// order to begin or to end. The unload handling therefore waits only for
// flags that our threads set before they return (polled, each wait bounded)
// and never on a thread handle; and a thread of ours is known to have begun
// once its start has returned, so none is left to begin in unmapped code.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "api/lifecycle.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH) {
    // FreeLibrary passes null; a non-null value means the process is ending,
    // its other threads are already gone, and the system reclaims the rest.
    if (reserved == nullptr)
      processDetachAtEntryPoint();
    else
      processEnding();
  }
  return TRUE;
}
