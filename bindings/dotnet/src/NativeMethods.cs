// The library's C interface, as the wrapper calls it. Only PlatformClient
// uses these declarations.
using System;
using System.Runtime.InteropServices;

namespace SDK4200Client.Net
{
    internal static class NativeMethods
    {
        // SDK4200Client.dll on Windows, libSDK4200Client.so elsewhere: the
        // runtime adds the prefix and suffix of the system.
        private const string Library = "SDK4200Client";

        // The library calls it with the stdcall convention on 32-bit Windows,
        // and with the C convention elsewhere, where the two are one.
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate void MessageCallback(IntPtr text, int length);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vexa_pax4200_client_init(MessageCallback callback, int autoReconnect);

        // The first call into the library: where the runtime finds out that
        // it is missing, which its own message does not explain.
        internal static int Init(MessageCallback callback, int autoReconnect)
        {
            try
            {
                return vexa_pax4200_client_init(callback, autoReconnect);
            }
            catch (DllNotFoundException error)
            {
                string what = Environment.OSVersion.Platform == PlatformID.Win32NT
                    ? "SDK4200Client.dll (32-bit) was not found beside the program: the NuGet package copies it " +
                      "there for an x86 build; otherwise copy it from the SDK"
                    : "libSDK4200Client.so was not found: build or install the SDK4200Client C library (its " +
                      "release package, or cmake --install of its build) and let the loader find it, for example " +
                      "with LD_LIBRARY_PATH=<its folder>; the NuGet package carries only the Windows DLL";
                throw new DllNotFoundException(what, error);
            }
        }

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vexa_pax4200_client_uninit();

        // The address is plain ASCII; the marshaller's conversion is enough.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vexa_pax4200_client_connect(
            [MarshalAs(UnmanagedType.LPStr)] string ip, int port, int timeout);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vexa_pax4200_client_disconnect();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vexa_pax4200_client_operate_place(int a, int b, int c);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vexa_pax4200_client_operate_remove(int a, int b, int c);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vexa_pax4200_client_operate_bypass(int a, int b, int c);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vexa_pax4200_client_operate_place_gx204(int a, int b, int c);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vexa_pax4200_client_operate_bypass_gx204(int a, int b, int c, int d);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vexa_pax4200_client_get_machinelist();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vexa_pax4200_client_get_machine_areainfo(int machine);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vexa_pax4200_client_set_export_type(int exportType);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int vexa_pax4200_client_query_cidinfo();

        // What an operate request returns when the whole record was sent.
        internal const int RecordSent = 1516;
        // What it returns when the link is down.
        internal const int LinkDown = -1;
    }
}
