// A stream of numbered alarms from the simulator (entry i: area i / 256,
// zone i % 256) against slow handlers, Dispose from every side, and the
// garbage collector.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;

namespace SDK4200Client.Net.Tests
{
    internal static class LifetimeTests
    {
        internal static IEnumerable<KeyValuePair<string, Action>> All()
        {
            yield return TestRunner.Test("a_sleeping_handler_loses_no_alarm_and_keeps_their_order", SleepingHandler);
            yield return TestRunner.Test("dispose_from_a_handler_returns_and_nothing_follows", DisposeFromHandler);
            yield return TestRunner.Test("dispose_from_another_thread_during_a_stream_returns_and_nothing_follows",
                DisposeFromOtherThread);
            yield return TestRunner.Test("dispose_from_a_handler_and_another_thread_at_once", DisposeFromBoth);
            yield return TestRunner.Test("dispose_waits_for_a_running_handler_for_a_while_only", DisposeAndRunningHandler);
            yield return TestRunner.Test("forced_garbage_collections_during_a_stream_lose_nothing", CollectDuringStream);
        }

        private static int Number(AlarmEventArgs e)
        {
            return e.PartCode * 256 + e.GuardCode;
        }

        // Connects to the simulator and checks the alarms come numbered 0, 1, 2... up to count.
        private static void ExpectStream(PlatformClient client, Simulator sim, int count, int timeoutMs,
            Action<AlarmEventArgs> inHandler)
        {
            var numbers = new List<int>();
            client.Alarm += (s, e) =>
            {
                inHandler(e);
                lock (numbers)
                    numbers.Add(Number(e));
            };
            client.Connect("127.0.0.1", sim.Port, TimeSpan.FromSeconds(5));
            Check.Eventually(() =>
            {
                lock (numbers)
                    return numbers.Count >= count;
            }, timeoutMs, count + " alarms");
            sim.Expect("sent the whole stream: " + count);
            Thread.Sleep(200);
            lock (numbers)
            {
                Check.Equal(count, numbers.Count, "alarms, none twice");
                for (int i = 0; i < count; ++i)
                    Check.Equal(i % 65536, numbers[i], "alarm " + i + " in order");
            }
        }

        private static void SleepingHandler()
        {
            const int Count = 3000;
            using (Simulator sim = TestRunner.StartSimulator("--stream " + Count))
            using (var client = new PlatformClient(autoReconnect: false))
            {
                Stopwatch watch = Stopwatch.StartNew();
                ExpectStream(client, sim, Count, 60000, e => Thread.Sleep(1));
                Console.WriteLine("     " + Count + " alarms through a 1 ms handler in " + watch.ElapsedMilliseconds +
                                  " ms");
            }
        }

        // What the handlers see around a Dispose: how many ran after it returned.
        private sealed class DisposeWatch
        {
            internal volatile bool Returned;
            internal int AfterReturn;
            internal int Raised;
            internal readonly ManualResetEvent Done = new ManualResetEvent(false);
            internal long DisposeMs = -1;

            internal void Subscribe(PlatformClient client)
            {
                EventHandler<AlarmEventArgs> alarm = (s, e) => Saw();
                EventHandler<LinkEventArgs> link = (s, e) => Saw();
                client.Alarm += alarm;
                client.LinkDown += link;
            }

            internal void Saw()
            {
                Interlocked.Increment(ref Raised);
                if (Returned)
                    Interlocked.Increment(ref AfterReturn);
            }

            internal void Dispose(PlatformClient client)
            {
                Stopwatch watch = Stopwatch.StartNew();
                client.Dispose();
                Returned = true;
                Interlocked.Exchange(ref DisposeMs, watch.ElapsedMilliseconds);
                Done.Set();
            }

            // Dispose has returned within the bound, and no handler has run since.
            internal void Verify(string what)
            {
                Check.True(Done.WaitOne(15000), what + ": Dispose returned");
                Thread.Sleep(300);
                Check.Equal(0, Volatile.Read(ref AfterReturn), what + ": events after Dispose returned");
                Console.WriteLine("     " + what + ": Dispose took " + Interlocked.Read(ref DisposeMs) + " ms after " +
                                  Volatile.Read(ref Raised) + " events");
            }
        }

        // A client on a long stream, at a rate a handler can keep up with;
        // disposed at the end whatever the test did.
        private static void OnStream(Action<PlatformClient, Simulator> body)
        {
            using (Simulator sim = TestRunner.StartSimulator("--stream 100000 --stream-rate 5000"))
            using (var client = new PlatformClient(autoReconnect: false))
                body(client, sim);
        }

        // Calls `act` from the handler of the 100th alarm.
        private static void OnHundredthAlarm(PlatformClient client, Action act)
        {
            int alarms = 0;
            client.Alarm += (s, e) =>
            {
                if (Interlocked.Increment(ref alarms) == 100)
                    act();
            };
        }

        private static void DisposeFromHandler()
        {
            OnStream((client, sim) =>
            {
                var watch = new DisposeWatch();
                watch.Subscribe(client);
                OnHundredthAlarm(client, () => watch.Dispose(client));
                client.Connect("127.0.0.1", sim.Port, TimeSpan.FromSeconds(5));
                watch.Verify("from a handler");
                Check.Throws<ObjectDisposedException>(client.Disconnect, "disposed");
                // The slot is free for the next instance.
                new PlatformClient(autoReconnect: false).Dispose();
            });
        }

        private static void DisposeFromOtherThread()
        {
            OnStream((client, sim) =>
            {
                var watch = new DisposeWatch();
                watch.Subscribe(client);
                // A handler slower than the stream, so that a backlog waits behind it.
                int alarms = 0;
                client.Alarm += (s, e) =>
                {
                    Interlocked.Increment(ref alarms);
                    Thread.Sleep(1);
                };
                client.Connect("127.0.0.1", sim.Port, TimeSpan.FromSeconds(5));
                Check.Eventually(() => Volatile.Read(ref alarms) >= 300, 10000, "300 alarms");
                new Thread(() => watch.Dispose(client)).Start();
                watch.Verify("from another thread");
            });
        }

        private static void DisposeFromBoth()
        {
            OnStream((client, sim) =>
            {
                var inHandler = new DisposeWatch();
                var other = new DisposeWatch();
                inHandler.Subscribe(client);
                other.Subscribe(client);
                OnHundredthAlarm(client, () =>
                {
                    new Thread(() => other.Dispose(client)).Start();
                    Thread.Sleep(1);
                    inHandler.Dispose(client);
                });
                client.Connect("127.0.0.1", sim.Port, TimeSpan.FromSeconds(5));
                inHandler.Verify("from a handler, with another thread");
                other.Verify("from another thread, with a handler");
            });
        }

        // Dispose from another thread while a handler sleeps `sleepMs` in
        // the first alarm: whether that handler was still inside when
        // Dispose returned.
        private static bool StillInsideAfterDispose(int sleepMs)
        {
            bool inside = false;
            OnStream((client, sim) =>
            {
                var watch = new DisposeWatch();
                watch.Subscribe(client);
                var entered = new ManualResetEvent(false);
                int running = 0;
                client.Alarm += (s, e) =>
                {
                    if (entered.WaitOne(0))
                        return;
                    Interlocked.Exchange(ref running, 1);
                    entered.Set();
                    Thread.Sleep(sleepMs);
                    Interlocked.Exchange(ref running, 0);
                };
                client.Connect("127.0.0.1", sim.Port, TimeSpan.FromSeconds(5));
                Check.True(entered.WaitOne(10000), "an alarm");
                var disposer = new Thread(() =>
                {
                    watch.Dispose(client);
                    inside = Volatile.Read(ref running) == 1;
                });
                disposer.Start();
                watch.Verify("with a handler sleeping " + sleepMs + " ms");
                disposer.Join();
                Thread.Sleep(Math.Max(0, sleepMs - 1500));
                Check.Equal(0, Volatile.Read(ref watch.AfterReturn), "events once the handler returned");
            });
            return inside;
        }

        private static void DisposeAndRunningHandler()
        {
            Check.True(!StillInsideAfterDispose(300), "Dispose waited for a handler of 300 ms");
            Check.True(StillInsideAfterDispose(3500), "Dispose returned while a handler of 3.5 s ran on");
        }

        private static void CollectDuringStream()
        {
            const int Count = 20000;
            // Instances made and dropped before, so that the collector has
            // something to take.
            for (int i = 0; i < 3; ++i)
                new PlatformClient(autoReconnect: false).Dispose();
            using (Simulator sim = TestRunner.StartSimulator("--stream " + Count))
            {
                var stop = new ManualResetEvent(false);
                int collections = 0;
                var collector = new Thread(() =>
                {
                    while (!stop.WaitOne(0))
                    {
                        GC.Collect();
                        GC.WaitForPendingFinalizers();
                        ++collections;
                        Thread.Sleep(1);
                    }
                });
                collector.Start();
                try
                {
                    using (var client = new PlatformClient(autoReconnect: false))
                        ExpectStream(client, sim, Count, 60000, e => { });
                }
                finally
                {
                    stop.Set();
                    collector.Join();
                }
                Check.True(collections > 10, "the collector ran during the stream (" + collections + " times)");
                Console.WriteLine("     " + Count + " alarms through " + collections + " forced collections");
            }
        }
    }
}
