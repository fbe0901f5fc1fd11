// The library's C interface (sdk4200.h), as the wrapper calls it: a client
// of its own per PlatformClient, its news as events through a callback.
// Only PlatformClient uses these declarations.
using System;
using System.Runtime.InteropServices;
using System.Threading;

namespace SDK4200Client.Net
{
    internal static class InstanceMethods
    {
        // sdk4200.dll on Windows, libsdk4200.so elsewhere.
        private const string Library = "sdk4200";

        internal const int InterfaceMajor = 2;
        internal const int InterfaceMinor = 0;

        internal const int Ok = 0;
        internal const int LinkDownResult = -3;
        internal const int ConnectedResult = -4;
        internal const int StateResult = -11;

        internal const int LinkUp = 1;
        internal const int LinkDown = 2;
        internal const int ConnectFailed = 3;
        internal const int Alarm = 4;
        internal const int MachineStatus = 5;
        internal const int DictionaryEntry = 6;
        internal const int Answer = 7;
        internal const int Refusal = 8;

        // Both are __cdecl on every system.
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void EventCallback(IntPtr context, IntPtr e);

        // sdk4200_options. The function pointers are IntPtr: the wrapper
        // passes one delegate, made into a pointer once.
        [StructLayout(LayoutKind.Sequential)]
        internal struct Options
        {
            internal uint Size;
            internal int AutoReconnect;
            internal int Form;
            internal IntPtr Name;
            internal IntPtr LogDir;
            internal IntPtr LogFn;
            internal IntPtr LogContext;
            internal IntPtr OnEvent;
            internal IntPtr EventContext;
            internal uint QueueLimit;
        }

        // sdk4200_event's fields after its two int32 and its int64: the
        // pointers' size sets where each lies (8 on 64-bit systems; 4 on
        // 32-bit Windows, where the int64 still aligns the struct to 8).
        internal const int KindOffset = 0;
        internal const int RequestIdOffset = 8;
        internal const int ReasonOffset = 16;
        internal static readonly int TextUtf8LengthOffset = EventOffsets(IntPtr.Size)[3];
        internal static readonly int TextUtf8Offset = EventOffsets(IntPtr.Size)[4];

        // kind, request_id, reason, text_utf8_length, text_utf8 for pointers of the size given.
        internal static int[] EventOffsets(int pointer)
        {
            return new[] { KindOffset, RequestIdOffset, ReasonOffset, 20 + 2 * pointer, 24 + 2 * pointer };
        }

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        private static extern int sdk4200_version();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        private static extern IntPtr sdk4200_strerror(int result);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern void sdk4200_options_init(ref Options options);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int sdk4200_open(ref Options options, out IntPtr client);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int sdk4200_close(IntPtr client);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int sdk4200_connect(IntPtr client, [MarshalAs(UnmanagedType.LPStr)] string host,
            int port, int timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int sdk4200_disconnect(IntPtr client);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern long sdk4200_operate_place(IntPtr client, int machine, int area, int user);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern long sdk4200_operate_remove(IntPtr client, int machine, int area, int user);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern long sdk4200_operate_bypass(IntPtr client, int machine, int zone, int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern long sdk4200_operate_place_gx204(IntPtr client, int machine, int area, int user);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern long sdk4200_operate_bypass_gx204(IntPtr client, int machine, int area, int zone,
            int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern long sdk4200_get_machine_list(IntPtr client);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern long sdk4200_get_machine_areainfo(IntPtr client, int machine);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern int sdk4200_set_form(IntPtr client, int form);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        internal static extern long sdk4200_query_dictionary(IntPtr client);

        private static int checkedVersion;

        // The first call into the library: where the runtime finds out that
        // it is missing, which its own message does not explain, or that it
        // is of another major version.
        internal static void Require()
        {
            if (Volatile.Read(ref checkedVersion) != 0)
                return;
            int version;
            try
            {
                version = sdk4200_version();
            }
            catch (DllNotFoundException error)
            {
                throw new DllNotFoundException(Environment.OSVersion.Platform == PlatformID.Win32NT
                    ? "sdk4200.dll (32-bit) was not found beside the program: the NuGet package copies it there " +
                      "for an x86 build; otherwise copy it from the SDK"
                    : "libsdk4200.so.2 was not found: build or install the SDK's C library (its release package, " +
                      "or cmake --install of its build) and let the loader find it, for example with " +
                      "LD_LIBRARY_PATH=<its folder>; the NuGet package carries only the Windows DLL", error);
            }
            if (version >> 16 != InterfaceMajor || ((version >> 8) & 0xFF) < InterfaceMinor)
                throw new PlatformNotSupportedException(string.Format(
                    "The sdk4200 library has the interface {0}.{1}; this wrapper needs {2}.{3} or a later {2}.x",
                    version >> 16, (version >> 8) & 0xFF, InterfaceMajor, InterfaceMinor));
            Volatile.Write(ref checkedVersion, version);
        }

        internal static string ErrorText(long result)
        {
            IntPtr text = sdk4200_strerror(result < int.MinValue ? int.MinValue : (int)result);
            return text == IntPtr.Zero ? "unknown result" : Marshal.PtrToStringAnsi(text);
        }
    }
}
