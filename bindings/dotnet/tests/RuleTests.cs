// The rules a host meets before any event: the 32-bit rule, arguments, a
// link that is down, a disposed instance.
using System;
using System.Collections.Generic;
using System.Net;
using System.Net.Sockets;

namespace SDK4200Client.Net.Tests
{
    internal static class RuleTests
    {
        internal static IEnumerable<KeyValuePair<string, Action>> All()
        {
            yield return TestRunner.Test("a_64_bit_process_on_windows_is_told_to_build_for_x86", BuildForX86);
            yield return TestRunner.Test("bad_arguments_a_down_link_and_a_disposed_client_raise_with_a_reason", Refusals);
        }

        private static void BuildForX86()
        {
            Func<bool> windows = ProcessBitness.IsWindows;
            Func<bool> wide = ProcessBitness.Is64BitProcess;
            try
            {
                ProcessBitness.IsWindows = () => true;
                ProcessBitness.Is64BitProcess = () => true;
                var e = Check.Throws<PlatformNotSupportedException>(() => new PlatformClient(), "64-bit Windows");
                Check.True(e.Message.Contains("build the application for x86"), e.Message);
                // A 32-bit process on Windows, and a 64-bit one elsewhere, are fine.
                ProcessBitness.Is64BitProcess = () => false;
                new PlatformClient(autoReconnect: false).Dispose();
                ProcessBitness.IsWindows = () => false;
                ProcessBitness.Is64BitProcess = () => true;
                new PlatformClient(autoReconnect: false).Dispose();
            }
            finally
            {
                ProcessBitness.IsWindows = windows;
                ProcessBitness.Is64BitProcess = wide;
            }
        }

        private static int FreePort()
        {
            var listener = new TcpListener(IPAddress.Loopback, 0);
            listener.Start();
            int port = ((IPEndPoint)listener.LocalEndpoint).Port;
            listener.Stop();
            return port;
        }

        private static void Refusals()
        {
            var client = new PlatformClient(autoReconnect: false);
            using (client)
            {
                TimeSpan second = TimeSpan.FromSeconds(1);
                foreach (string host in new[] { "localhost", "::1", "127.0.0.1.5", "1.2.3", "" })
                    Check.Throws<ArgumentException>(() => client.Connect(host, 4200, second), "host " + host);
                Check.Throws<ArgumentNullException>(() => client.Connect(null, 4200, second), "no host");
                Check.Throws<ArgumentOutOfRangeException>(() => client.Connect("127.0.0.1", 0, second), "port 0");
                Check.Throws<ArgumentOutOfRangeException>(() => client.Connect("127.0.0.1", 65536, second), "port");
                Check.Throws<ArgumentOutOfRangeException>(() => client.Connect("127.0.0.1", 1, TimeSpan.Zero),
                    "no time");
                Check.Throws<ArgumentOutOfRangeException>(() => client.Form = (MessageForm)3, "form 3");

                PlatformError down = PlatformError.LinkDown;
                Check.PlatformError(down, () => client.Place(1, 1, 1), "place, link down");
                Check.PlatformError(down, () => client.Remove(1, 1, 1), "remove, link down");
                Check.PlatformError(down, () => client.Bypass(1, 1, true), "bypass, link down");
                Check.PlatformError(down, () => client.PlaceGx204(1, 1, 1), "place gx204, link down");
                Check.PlatformError(down, () => client.BypassGx204(1, 1, 1, false), "bypass gx204, link down");
                Check.PlatformError(down, () => client.RequestMachineList(), "machine list, link down");
                Check.PlatformError(down, () => client.RequestAreaInfo(1), "area info, link down");
                Check.PlatformError(down, () => client.QueryCidDictionary(), "dictionary, link down");
                client.Disconnect();  // nothing to close: no error

                int port = FreePort();
                var failed = Check.Throws<PlatformException>(() => client.Connect("127.0.0.1", port, second),
                    "nothing listening");
                Check.Equal(PlatformError.ConnectFailed, failed.Error, failed.Message);
                Check.True(failed.Message.Contains("127.0.0.1:" + port), failed.Message);

                using (Simulator sim = TestRunner.StartSimulator())
                {
                    client.Connect("127.0.0.1", sim.Port, second);
                    Check.PlatformError(PlatformError.AlreadyConnected,
                        () => client.Connect("127.0.0.1", sim.Port, second), "connected twice");
                    Check.True(client.IsConnected, "still connected");
                }
            }
            Check.True(!client.IsConnected, "disposed, not connected");
            client.Dispose();  // a second time: nothing
            Check.Throws<ObjectDisposedException>(() => client.Connect("127.0.0.1", 1, TimeSpan.FromSeconds(1)),
                "connect when disposed");
            Check.Throws<ObjectDisposedException>(() => client.Place(1, 1, 1), "place when disposed");
            Check.Throws<ObjectDisposedException>(() => client.Form = MessageForm.Xml, "form when disposed");
        }
    }
}
