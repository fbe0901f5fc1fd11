// A C# host of the library through P/Invoke: connects to a platform,
// prints every message (GBK decoded) for a few seconds, and says how many
// alarms arrived.
//
//   mcs Host.cs && mono Host.exe [HOST [PORT [SECONDS]]]
//
// The runtime must find the library it imports as "SDK4200Client":
// SDK4200Client.dll beside the program on Windows (a 32-bit process for the
// 32-bit DLL). On Linux, Mono reads Host.exe.config beside Host.exe, whose
// library map names libSDK4200Client.so.1: the installed example's copy
// names the installed library by its full path, so copy both files and no
// LD_LIBRARY_PATH is needed. (.NET reads no such map; there put the library
// beside the program or on the loader's path.)
// Exit status 0 when at least one alarm arrived.
using System;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

static class Native {
  const string Library = "SDK4200Client";

  // stdcall on 32-bit Windows, as the library calls it; the same as the
  // C convention elsewhere.
  [UnmanagedFunctionPointer(CallingConvention.StdCall)]
  public delegate void MessageCallback(IntPtr text, int length);

  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern int vexa_pax4200_client_init(MessageCallback callback, int autoReconnect);
  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern int vexa_pax4200_client_uninit();
  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern int vexa_pax4200_client_connect(
      [MarshalAs(UnmanagedType.LPStr)] string ip, int port, int timeout);
  [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
  public static extern int vexa_pax4200_client_disconnect();
}

static class Host {
  // The delegate lives in a static field for as long as the library is
  // initialised. A delegate that only the library refers to is collected
  // by the garbage collector, and the next message then calls freed code.
  static readonly Native.MessageCallback Callback = OnMessage;

  static Encoding gbk;
  static int alarms;

  // Runs on the library's threads. The text is valid only during the call:
  // copy it here. No exception may leave this method.
  static void OnMessage(IntPtr text, int length) {
    try {
      var bytes = new byte[length];
      Marshal.Copy(text, bytes, 0, length);
      string message = gbk.GetString(bytes);
      Console.WriteLine(message);
      if (message.Contains("\"message\":\"alarm\"") || message.Contains("<message>alarm</message>"))
        Interlocked.Increment(ref alarms);
    } catch (Exception e) {
      Console.Error.WriteLine("callback failed: " + e.Message);
    }
  }

  static int Main(string[] args) {
    string host = args.Length > 0 ? args[0] : "127.0.0.1";
    int port = args.Length > 1 ? int.Parse(args[1]) : 4200;
    int seconds = args.Length > 2 ? int.Parse(args[2]) : 5;
    try {
      // Code page 936. On .NET (Core) register CodePagesEncodingProvider
      // first; Mono has it with its CJK encodings installed.
      gbk = Encoding.GetEncoding(936);
    } catch (Exception) {
      Console.Error.WriteLine("Host: no GBK encoding here; texts are shown as UTF-8");
      gbk = Encoding.UTF8;
    }

    if (Native.vexa_pax4200_client_init(Callback, 0) == 0) {
      Console.Error.WriteLine("Host: init refused");
      return 1;
    }
    if (Native.vexa_pax4200_client_connect(host, port, 3) == 0) {
      Console.Error.WriteLine("Host: cannot connect to " + host + ":" + port);
      Native.vexa_pax4200_client_uninit();
      return 1;
    }
    Thread.Sleep(seconds * 1000);
    Native.vexa_pax4200_client_disconnect();
    Native.vexa_pax4200_client_uninit();
    GC.KeepAlive(Callback);

    Console.WriteLine("Host: " + Volatile.Read(ref alarms) + " alarms");
    return alarms > 0 ? 0 : 1;
  }
}
