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
