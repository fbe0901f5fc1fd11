// What must not cost the host its events or its process: a handler that
// throws, a Dispose during a flood, a platform answer with the text of a
// link message, a program that never disposes, a connect that must be
// given up.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace SDK4200Client.Net.Tests
{
    internal static class FaultTests
    {
        internal static IEnumerable<KeyValuePair<string, Action>> All()
        {
            yield return TestRunner.Test("a_throwing_handler_costs_the_others_nothing_and_is_reported", ThrowingHandler);
            yield return TestRunner.Test("dispose_during_a_flood_stops_the_pump_within_an_event", DisposeStopsPump);
            yield return TestRunner.Test("an_answer_with_a_link_message_text_is_no_link_change", LinkShapedAnswer);
            yield return TestRunner.Test("a_program_that_never_disposes_exits", NeverDisposed);
            yield return TestRunner.Test("connect_async_connects_and_its_token_gives_the_attempt_up", ConnectAsync);
        }

        private static void ThrowingHandler()
        {
            using (Simulator sim = TestRunner.StartSimulator("--alarm-interval 20"))
            using (var client = new PlatformClient(autoReconnect: false))
            {
                var thrown = new List<AlarmEventArgs>();
                var seen = new List<AlarmEventArgs>();
                var reported = new List<HandlerErrorEventArgs>();
                client.Alarm += (s, e) =>
                {
                    lock (thrown)
                        thrown.Add(e);
                    throw new InvalidOperationException("handler fault");
                };
                client.Alarm += (s, e) =>
                {
                    lock (seen)
                        seen.Add(e);
                };
                client.HandlerError += (s, e) =>
                {
                    lock (reported)
                        reported.Add(e);
                };
                client.Connect("127.0.0.1", sim.Port, TimeSpan.FromSeconds(5));
                Check.Eventually(() =>
                {
                    lock (seen)
                        return seen.Count >= 5;
                }, 10000, "five alarms to the second handler");
                client.Dispose();
                Check.Sequence(thrown, seen, "the alarms both handlers got");
                Check.Equal(seen.Count, client.HandlerErrors, "errors counted");
                Check.Equal(seen.Count, reported.Count, "errors reported");
                for (int i = 0; i < reported.Count; ++i)
                {
                    Check.True(ReferenceEquals(seen[i], reported[i].Event), "the event of report " + i);
                    Check.Equal("handler fault", reported[i].Error.Message, "the error of report " + i);
                }
            }
        }

        private static void DisposeStopsPump()
        {
            using (Simulator sim = TestRunner.StartSimulator("--stream 1000000"))
            {
                var client = new PlatformClient(autoReconnect: false);
                var recorder = new Recorder(client);
                // A slow handler lets thousands queue up behind it.
                client.Alarm += (s, e) => Thread.Sleep(1);
                try
                {
                    client.Connect("127.0.0.1", sim.Port, TimeSpan.FromSeconds(5));
                    Check.Eventually(() => recorder.Count > 100, 10000, "the stream to flow");
                }
                finally
                {
                    client.Dispose();
                }
                long decoded = client.Decoded;
                int raised = recorder.Count;
                Check.True(decoded - raised <= 2,
                    "decoded " + decoded + " messages, raised " + raised + ": the pump went on after Dispose");
                Thread.Sleep(300);
                Check.Equal(decoded, client.Decoded, "messages decoded once Dispose returned");
            }
        }

        private static readonly byte[] Magic = { 0xAB, 0xCD, 0xEF, 0xAB };

        private static byte[] Frame(int kind, int value, byte[] body)
        {
            var frame = new MemoryStream();
            frame.Write(Magic, 0, 4);
            foreach (int word in new[] { kind, value, body.Length })
                frame.Write(BitConverter.GetBytes(word), 0, 4);
            frame.WriteByte(0);
            frame.Write(body, 0, body.Length);
            return frame.ToArray();
        }

        private static byte[] Concat(params byte[][] parts)
        {
            var all = new MemoryStream();
            foreach (byte[] part in parts)
                all.Write(part, 0, part.Length);
            return all.ToArray();
        }

        // The dictionary entry of code 130.
        private static byte[] CidPacket()
        {
            var body = new byte[60];
            Encoding.ASCII.GetBytes("130").CopyTo(body, 0);
            BitConverter.GetBytes(2).CopyTo(body, 8);
            Gbk.Require().GetBytes("盗警").CopyTo(body, 12);
            Gbk.Require().GetBytes("盗窃报警").CopyTo(body, 28);
            return Frame(0x0302, 0, body);
        }

        private static byte[] Answer(int kind, byte[] text)
        {
            return Concat(Frame(kind, 1, new byte[0]), Frame(kind, 2, text), Frame(kind, 3, new byte[0]));
        }

        private static void LinkShapedAnswer()
        {
            var listener = new TcpListener(IPAddress.Loopback, 0);
            listener.Start();
            try
            {
                using (var client = new PlatformClient(autoReconnect: false))
                {
                    var recorder = new Recorder(client);
                    int port = ((IPEndPoint)listener.LocalEndpoint).Port;
                    client.Connect("127.0.0.1", port, TimeSpan.FromSeconds(5));
                    using (TcpClient peer = listener.AcceptTcpClient())
                    {
                        NetworkStream link = peer.GetStream();
                        // Nothing before the answers: the library names each as one.
                        byte[] start = CidPacket();
                        link.Write(start, 0, start.Length);
                        Check.Eventually(() => recorder.Count >= 1, 5000, "LinkUp");
                        var cases = new[]
                        {
                            new KeyValuePair<int, string>(0x0400, "{\"message\":\"system\",\"status\":0,\"info\":\"已经断开管理平台\"}"),
                            new KeyValuePair<int, string>(0x0401, "{\"message\":\"system\",\"status\":1,\"info\":\"已经连接管理平台\"}"),
                        };
                        foreach (var c in cases)
                        {
                            int before = recorder.Count;
                            if (c.Key == 0x0400)
                                client.RequestMachineList();
                            else
                                client.RequestAreaInfo(1);
                            byte[] answer = Answer(c.Key, Gbk.Require().GetBytes(c.Value));
                            link.Write(answer, 0, answer.Length);
                            Check.Eventually(() => recorder.Count > before, 5000, "the answer");
                            PlatformEventArgs e = recorder.Events[before];
                            var list = e as MachineListEventArgs;
                            var areas = e as AreaInfoEventArgs;
                            Check.True(list != null || areas != null, "an answer, not " + e);
                            Check.Equal(c.Value, list != null ? list.Text : areas.Text, "the answer's text");
                            Check.True(client.IsConnected, "the link stays up after " + c.Value);
                        }
                        // The real end still reads as one. (The library keeps entries of earlier links too.)
                        Check.True(new List<CidInfoEventArgs>(client.QueryCidDictionary()).Exists(c => c.CidCode == "130"),
                            "the dictionary holds 130");
                        client.Disconnect();
                        Check.True(!client.IsConnected, "the link down");
                        Check.Eventually(() => recorder.Events[recorder.Count - 1] is LinkEventArgs, 5000, "LinkDown last");
                    }
                }
            }
            finally
            {
                listener.Stop();
            }
        }

        // The child's part: connect, then leave Main without Dispose.
        internal static int ChildWithoutDispose(int port)
        {
            var client = new PlatformClient(autoReconnect: false);
            client.Connect("127.0.0.1", port, TimeSpan.FromSeconds(5));
            Console.WriteLine("connected");
            return 0;
        }

        private static void NeverDisposed()
        {
            foreach (string options in new[] { "", "--stream 1000000" })
            {
                using (Simulator sim = TestRunner.StartSimulator(options))
                {
                    var start = new ProcessStartInfo(Process.GetCurrentProcess().MainModule.FileName,
                        "--debug \"" + typeof(FaultTests).Assembly.Location + "\" --child-without-dispose " + sim.Port);
                    start.UseShellExecute = false;
                    start.RedirectStandardOutput = true;
                    using (Process child = Process.Start(start))
                    {
                        string first = child.StandardOutput.ReadLine();
                        bool exited = child.WaitForExit(20000);
                        if (!exited)
                            child.Kill();
                        Check.Equal("connected", first, "the child's output (" + options + ")");
                        Check.True(exited, "the child exited without Dispose (" + options + ")");
                        Check.Equal(0, child.ExitCode, "the child's exit status (" + options + ")");
                    }
                }
            }
        }

        private static void ConnectAsync()
        {
            // A backlog of one, filled: the next connect waits for ever.
            var listener = new TcpListener(IPAddress.Loopback, 0);
            listener.Start(0);
            int port = ((IPEndPoint)listener.LocalEndpoint).Port;
            try
            {
                using (var filler = new TcpClient())
                using (var client = new PlatformClient(autoReconnect: false))
                {
                    filler.Connect(IPAddress.Loopback, port);
                    using (var cancel = new CancellationTokenSource())
                    {
                        Task attempt = client.ConnectAsync("127.0.0.1", port, TimeSpan.FromSeconds(60), cancel.Token);
                        Thread.Sleep(200);
                        cancel.Cancel();
                        try
                        {
                            Check.True(attempt.Wait(10000), "the attempt ended after its cancellation");
                        }
                        catch (AggregateException)
                        {
                        }
                        Check.True(attempt.IsCanceled, "the attempt is cancelled: " + attempt.Status);
                        Check.True(!client.IsConnected, "no link");
                    }
                    using (Simulator sim = TestRunner.StartSimulator())
                    {
                        var recorder = new Recorder(client);
                        Check.True(client.ConnectAsync("127.0.0.1", sim.Port, TimeSpan.FromSeconds(5)).Wait(10000),
                            "connected");
                        Check.True(client.IsConnected, "the link is up");
                        Check.Eventually(() => recorder.Count > 0, 5000, "LinkUp");
                    }
                }
            }
            finally
            {
                listener.Stop();
            }
        }
    }
}
