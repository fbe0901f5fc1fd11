// Throughput of SDK4200Client.Net: alarms/s through an Alarm handler, each
// checked for its number, against the Python benchmark's peer (numbered
// alarm packets of ENTRIES entries, the packet in `connect`, the entry in
// `guardcode`):
//   python3 bindings/python/bench/bench_events.py --peer PACKETS ENTRIES   # prints its port
//   mcs -r:build/SDK4200Client.Net.dll -out:BenchEvents.exe bindings/dotnet/bench/BenchEvents.cs
//   LD_LIBRARY_PATH=build mono BenchEvents.exe PORT PACKETS ENTRIES
// Prints the rate; exit status 1 when an alarm is missing or out of order.
using System;
using System.Diagnostics;
using System.Threading;
using SDK4200Client.Net;

internal static class BenchEvents
{
    private static int Main(string[] args)
    {
        int port = int.Parse(args[0]);
        int entries = int.Parse(args[2]);
        int total = int.Parse(args[1]) * entries;
        int seen = 0;
        bool inOrder = true;
        var done = new ManualResetEvent(false);
        using (var client = new PlatformClient(autoReconnect: false))
        {
            client.Alarm += (sender, e) =>
            {
                if (e.Connect != seen / entries || e.GuardCode != seen % entries)
                    inOrder = false;
                if (++seen == total)
                    done.Set();
            };
            Stopwatch watch = Stopwatch.StartNew();
            client.Connect("127.0.0.1", port, TimeSpan.FromSeconds(5));
            bool all = done.WaitOne(120000);
            double seconds = watch.Elapsed.TotalSeconds;
            Console.WriteLine("{0} alarms of {1} in {2:F2} s: {3:N0} alarms/s{4}", seen, total, seconds,
                total / seconds, inOrder ? "" : ", OUT OF ORDER");
            return all && inOrder ? 0 : 1;
        }
    }
}
