// The version as readable text in the library file, so that `strings`
// tells which build a host carries (the Windows DLL has its version
// resource as well).
#include "SDK4200Client.h"

#if defined(__GNUC__)
__attribute__((used))
#endif
static const char kVersionText[] = "SDK4200Client " SDK4200CLIENT_VERSION_STRING;
