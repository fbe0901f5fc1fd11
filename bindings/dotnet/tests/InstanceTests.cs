// Several instances in one process, each with its own link; why a connect
// failed.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Net;
using System.Net.Sockets;

namespace SDK4200Client.Net.Tests
{
    internal static class InstanceTests
    {
        private const int Alarms = 300;

        internal static IEnumerable<KeyValuePair<string, Action>> All()
        {
            yield return TestRunner.Test("two_instances_each_get_their_own_platforms_alarms_and_links", TwoInstances);
            yield return TestRunner.Test("a_failed_connect_says_why", FailedConnect);
        }

        private static int Index(AlarmEventArgs alarm)
        {
            return alarm.PartCode * 256 + alarm.GuardCode;
        }

        private static void TwoInstances()
        {
            // The second platform's machines have other addresses.
            string otherData = Path.GetTempFileName();
            File.WriteAllText(otherData, File.ReadAllText(TestRunner.DataFile).Replace("192.168.1.", "10.0.0."));
            try
            {
                using (Simulator simA = TestRunner.StartSimulator("--stream " + Alarms))
                using (var simB = new Simulator(TestRunner.SimulatorProgram, otherData, "--stream " + Alarms))
                using (var a = new PlatformClient(autoReconnect: false))
                using (var b = new PlatformClient(autoReconnect: false))
                {
                    var seenA = new Recorder(a);
                    var seenB = new Recorder(b);
                    a.Connect("127.0.0.1", simA.Port, TimeSpan.FromSeconds(5));
                    b.Connect("127.0.0.1", simB.Port, TimeSpan.FromSeconds(5));
                    foreach (var pair in new[] { Tuple.Create(seenA, "192.168.1."), Tuple.Create(seenB, "10.0.0.") })
                    {
                        Check.Eventually(() => pair.Item1.Events.OfType<AlarmEventArgs>().Count() >= Alarms, 10000,
                            Alarms + " alarms");
                        List<AlarmEventArgs> alarms = pair.Item1.Events.OfType<AlarmEventArgs>().ToList();
                        Check.True(alarms.All(e => e.Ip.StartsWith(pair.Item2, StringComparison.Ordinal)),
                            "every alarm from the instance's own platform (" + pair.Item2 + ")");
                        Check.Sequence(Enumerable.Range(0, Alarms).ToList(), alarms.Select(Index).ToList(),
                            "the alarms in order");
                    }
                    a.Dispose();
                    Check.True(b.IsConnected, "b still connected once a is disposed");
                    long id = b.RequestMachineList();
                    Check.Eventually(() => seenB.Events.OfType<MachineListEventArgs>().Any(e => e.RequestId == id),
                        10000, "b's machine list after a is gone");
                }
            }
            finally
            {
                File.Delete(otherData);
            }
        }

        private static void FailedConnect()
        {
            var listener = new TcpListener(IPAddress.Loopback, 0);
            listener.Start();
            int port = ((IPEndPoint)listener.LocalEndpoint).Port;
            listener.Stop();
            using (var client = new PlatformClient(autoReconnect: false))
            {
                var e = Check.Throws<PlatformException>(
                    () => client.Connect("127.0.0.1", port, TimeSpan.FromSeconds(2)), "a connect to a closed port");
                Check.Equal(PlatformError.ConnectFailed, e.Error, "its error");
                Check.True(e.LibraryReason.Contains("refused"), "its reason: " + e.LibraryReason);
            }
        }
    }
}
