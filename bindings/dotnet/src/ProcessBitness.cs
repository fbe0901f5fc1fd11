using System;

namespace SDK4200Client.Net
{
    // sdk4200.dll is a 32-bit DLL, and a 64-bit process cannot load it:
    // the constructor says so before anything touches the library, instead
    // of a BadImageFormatException on the first call. The Linux library is
    // 64-bit, so the rule holds on Windows only. The two facts are fields so
    // that a test can put the constructor in a 64-bit Windows process.
    internal static class ProcessBitness
    {
        internal static Func<bool> IsWindows = () => Environment.OSVersion.Platform == PlatformID.Win32NT;
        internal static Func<bool> Is64BitProcess = () => Environment.Is64BitProcess;

        internal const string Advice =
            "sdk4200.dll is a 32-bit DLL and this is a 64-bit process: build the application for x86 " +
            "(Platform target x86, <PlatformTarget>x86</PlatformTarget> in the project file; \"Any CPU\" " +
            "runs as 64-bit on a 64-bit Windows)";

        internal static void Check()
        {
            if (IsWindows() && Is64BitProcess())
                throw new PlatformNotSupportedException(Advice);
        }
    }
}
