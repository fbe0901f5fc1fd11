// A C# host on SDK4200Client.Net: connects to a platform, prints every
// event for a few seconds, arms area 1 of machine 1 and asks for the
// machine list on the way, and says how many alarms arrived.
//
//   mcs -r:SDK4200Client.Net.dll WrapperHost.cs && mono WrapperHost.exe [HOST [PORT [SECONDS]]]
//
// On Windows: reference the SDK4200Client.Net package and build for x86.
// On Linux: libsdk4200.so on the library path.
// Exit status 0 when the link came up and at least one alarm arrived.
using System;
using System.Threading;
using SDK4200Client.Net;

static class WrapperHost
{
    static int Main(string[] args)
    {
        string host = args.Length > 0 ? args[0] : "127.0.0.1";
        int port = args.Length > 1 ? int.Parse(args[1]) : 4200;
        int seconds = args.Length > 2 ? int.Parse(args[2]) : 5;
        int alarms = 0;
        bool up = false;

        // No SynchronizationContext in a console program: the events come
        // on a thread of the wrapper, one at a time.
        using (var client = new PlatformClient(autoReconnect: false))
        {
            client.LinkUp += (s, e) =>
            {
                up = true;
                Console.WriteLine("link up: " + e.Info);
            };
            client.LinkDown += (s, e) => Console.WriteLine("link down: " + e.Info);
            client.Alarm += (s, e) =>
            {
                Interlocked.Increment(ref alarms);
                Console.WriteLine("alarm {0}:{1} area {2} zone {3}: {4} {5} ({6}, level {7})", e.Ip, e.Port,
                    e.PartCode, e.GuardCode, e.CidType, e.CidMemo, e.CidCode, e.CidLevel);
            };
            client.MachineStatus += (s, e) => Console.WriteLine("machine {0}:{1} status {2}", e.Ip, e.Port, e.Status);
            client.RequestRefused += (s, e) => Console.WriteLine("refused: " + e.Info);
            client.MachineList += (s, e) => Console.WriteLine("machine list: " + e.Text);
            client.AreaInfo += (s, e) => Console.WriteLine("areas: " + e.Text);
            client.CidInfo += (s, e) => Console.WriteLine("cid {0}: {1} {2}", e.CidCode, e.CidType, e.CidMemo);

            try
            {
                client.Connect(host, port, TimeSpan.FromSeconds(3));
                client.Place(machine: 1, area: 1, user: 5);
                client.RequestMachineList();
            }
            catch (PlatformException e)
            {
                Console.Error.WriteLine("WrapperHost: " + e.Message + " (" + e.Error + ")");
                return 1;
            }
            Thread.Sleep(seconds * 1000);
        }
        // Disposed: no event comes any more.
        Console.WriteLine("WrapperHost: " + Volatile.Read(ref alarms) + " alarms");
        return up && alarms > 0 ? 0 : 1;
    }
}
