// Every kind of event, in both message forms, against what the simulator
// sends for tests/sim_data.txt; and the words each request puts on the wire.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Threading;

namespace SDK4200Client.Net.Tests
{
    internal static class EventTests
    {
        internal static IEnumerable<KeyValuePair<string, Action>> All()
        {
            yield return TestRunner.Test("every_event_kind_in_both_forms_is_what_the_simulator_sent", EveryKindInBothForms);
            yield return TestRunner.Test("handlers_run_on_the_wrappers_thread_or_the_captured_context", HandlerThreads);
            yield return TestRunner.Test("a_link_the_platform_closes_raises_link_down", PlatformCloses);
        }

        private const string Memo570 = "防区旁路\"&<喆>";

        private static AlarmEventArgs Machine1Alarm(int flag, int trigger, string code, int level, string type,
            string memo, int area, int zone)
        {
            return new AlarmEventArgs(1, 1, "192.168.1.20", 7000, flag, trigger, code, level, type, memo, area, zone);
        }

        private static AlarmEventArgs Machine3Alarm(int flag, int trigger, string code, int level, string type,
            string memo, int area, int zone)
        {
            return new AlarmEventArgs(2, 1, "192.168.1.22", 7001, flag, trigger, code, level, type, memo, area, zone);
        }

        // One request at a time, each followed by what it must bring.
        private static List<PlatformEventArgs> Scenario(PlatformClient client, Recorder recorder, Simulator sim,
            MessageForm form)
        {
            int first = recorder.Count;
            int seen = first;
            client.Connect("127.0.0.1", sim.Port, TimeSpan.FromSeconds(5));
            Check.True(client.IsConnected, "connected after Connect");
            // The connected message and the status of each machine; the
            // statuses may overtake the connected message.
            List<PlatformEventArgs> start = recorder.Next(seen, 3);
            var expectedStart = new List<PlatformEventArgs>
            {
                new LinkEventArgs(true, "已经连接管理平台"),
                new MachineStatusEventArgs(1, 1, "192.168.1.20", 7000, 1),
                new MachineStatusEventArgs(2, 1, "192.168.1.22", 7001, 1),
            };
            Check.Sequence(expectedStart.OrderBy(e => e.ToString()).ToList(),
                start.OrderBy(e => e.ToString()).ToList(), form + ": the start of the link");
            seen += 3;
            if (form == MessageForm.Xml)
                sim.Expect("received set_export_type (0x0500) form 2 (XML)");

            var dictionary = new PlatformEventArgs[]
            {
                new CidInfoEventArgs("130", 2, "盗警", "盗窃报警"),
                new CidInfoEventArgs("401", 4, "布撤防", "用户布撤防"),
                new CidInfoEventArgs("570", 4, "旁路", Memo570),
                new CidInfoEventArgs("602", 5, "测试", "定时测试\\镕"),
            };
            var refusalIds = new long[2];
            var steps = new List<KeyValuePair<Action, PlatformEventArgs[]>>
            {
                Step(() => Check.Sequence(dictionary, client.QueryCidDictionary().ToArray<PlatformEventArgs>(),
                    form + ": the dictionary returned"), dictionary),
                Step(() => client.Place(machine: 1, area: 2, user: 7),
                    Machine1Alarm(1, 0, "401", 4, "布撤防", "用户布撤防", 2, 7)),
                Step(() => client.Remove(machine: 1, area: 2, user: 7),
                    Machine1Alarm(1, 1, "401", 4, "布撤防", "用户布撤防", 2, 7)),
                Step(() => client.Bypass(machine: 1, zone: 3, on: true),
                    Machine1Alarm(0, 1, "570", 4, "旁路", Memo570, 1, 3)),
                Step(() => client.PlaceGx204(machine: 3, area: 4, user: 9),
                    Machine3Alarm(1, 0, "401", 4, "布撤防", "用户布撤防", 4, 9)),
                Step(() => client.BypassGx204(machine: 3, area: 1, zone: 2, on: false),
                    Machine3Alarm(0, 0, "570", 4, "旁路", Memo570, 1, 2)),
                Step(() => refusalIds[0] = client.Place(machine: 99, area: 1, user: 1),
                    new RequestRefusedEventArgs("未知错误消息")),
                Step(() => refusalIds[1] = client.Place(machine: 99, area: 2, user: 1),
                    new RequestRefusedEventArgs("未知错误消息")),
                Step(client.Disconnect,
                    new LinkEventArgs(false, "已经断开管理平台", "disconnect")),
            };
            foreach (var step in steps)
            {
                step.Key();
                Check.Sequence(step.Value, recorder.Next(seen, step.Value.Length), form + ": events");
                seen += step.Value.Length;
            }
            // Each refusal names its own request.
            var refusals = recorder.Events.OfType<RequestRefusedEventArgs>().Select(e => e.RequestId).ToList();
            Check.Sequence(refusalIds, refusals.Skip(refusals.Count - 2).ToList(), form + ": the refusals' requests");
            Check.True(refusalIds[0] > 0 && refusalIds[1] > refusalIds[0], form + ": request ids");

            // The answers are the simulator's own texts, in the form asked for.
            client.Connect("127.0.0.1", sim.Port, TimeSpan.FromSeconds(5));
            recorder.Next(seen, 3);
            seen += 3;
            long listId = client.RequestMachineList();
            var list = recorder.Next(seen, 1)[0] as MachineListEventArgs;
            Check.True(list != null, form + ": a machine list");
            long areasId = client.RequestAreaInfo(machine: 3);
            var areas = recorder.Next(seen + 1, 1)[0] as AreaInfoEventArgs;
            Check.True(areas != null, form + ": area information");
            Check.Equal(listId, list.RequestId, form + ": the machine list's request");
            Check.Equal(areasId, areas.RequestId, form + ": the area information's request");
            string listHead = form == MessageForm.Json
                ? "{\"message\":\"machinelist\",\"count\":2,"
                : "<?xml version=\"1.0\" encoding=\"utf-8\"?><Response><message>machinelist</message><count>2</count>";
            string areaHead = form == MessageForm.Json
                ? "{\"message\":\"areainfo\",\"id\":3,\"result\":1,"
                : "<?xml version=\"1.0\" encoding=\"utf-8\"?><Response><message>areainfo</message><id>3</id>";
            Check.True(list.Text.StartsWith(listHead, StringComparison.Ordinal), form + ": " + list.Text);
            Check.True(list.Text.Contains("一号仓库") && list.Text.Contains("营业大厅堃"), form + ": " + list.Text);
            Check.True(areas.Text.StartsWith(areaHead, StringComparison.Ordinal), form + ": " + areas.Text);
            Check.True(areas.Text.Contains("撤防"), form + ": " + areas.Text);
            client.Disconnect();
            recorder.Next(seen + 2, 1);
            return recorder.Events.GetRange(first, seen + 3 - first);
        }

        private static KeyValuePair<Action, PlatformEventArgs[]> Step(Action request, params PlatformEventArgs[] events)
        {
            return new KeyValuePair<Action, PlatformEventArgs[]>(request, events);
        }

        private static void EveryKindInBothForms()
        {
            using (Simulator sim = TestRunner.StartSimulator())
            using (var client = new PlatformClient(autoReconnect: false))
            {
                var recorder = new Recorder(client);
                // A handler that throws does not end the events.
                client.MachineStatus += (s, e) => { throw new InvalidOperationException("a faulty handler"); };
                Check.Equal(MessageForm.Json, client.Form, "the form at first");
                List<PlatformEventArgs> json = Scenario(client, recorder, sim, MessageForm.Json);
                client.Form = MessageForm.Xml;
                Check.Equal(MessageForm.Xml, client.Form, "the form once set");
                List<PlatformEventArgs> xml = Scenario(client, recorder, sim, MessageForm.Xml);
                // The same objects from both forms, the answer texts aside.
                Func<List<PlatformEventArgs>, List<PlatformEventArgs>> library = events =>
                    events.Where(e => !(e is MachineListEventArgs) && !(e is AreaInfoEventArgs))
                        .OrderBy(e => e.ToString()).ToList();
                Check.Sequence(library(json), library(xml), "JSON against XML");

                foreach (string words in new[]
                {
                    "received operate_place (0x0305) words 1 7 0 0 2",
                    "received operate_remove (0x0306) words 1 7 0 0 2",
                    "received operate_bypass (0x0308) words 1 0 3 0 1",
                    "received operate_place_gx204 (0x0307) words 3 4 0 9 0",
                    "received operate_bypass_gx204 (0x0309) words 3 1 2 0 0",
                    "received operate_place (0x0305) words 99 1 0 0 1",
                    "received get_machinelist (0x0400)",
                    "received get_machine_areainfo (0x0401) machine 3",
                })
                    sim.Expect(words);
            }
        }

        private static void PlatformCloses()
        {
            using (Simulator sim = TestRunner.StartSimulator("--close-after 1"))
            using (var client = new PlatformClient(autoReconnect: false))
            {
                var recorder = new Recorder(client);
                client.Connect("127.0.0.1", sim.Port, TimeSpan.FromSeconds(5));
                recorder.Next(0, 3);
                Check.Equal<PlatformEventArgs>(new LinkEventArgs(false, "已经断开管理平台", "closed by the platform"),
                    recorder.Next(3, 1)[0],
                    "the end of the link");
                Check.True(!client.IsConnected, "not connected");
                Check.PlatformError(PlatformError.LinkDown, () => client.RequestMachineList(), "a request once it ended");
            }
        }

        // A context with one thread of its own, as a UI thread is.
        private sealed class OwnThreadContext : SynchronizationContext, IDisposable
        {
            private readonly Queue<KeyValuePair<SendOrPostCallback, object>> work =
                new Queue<KeyValuePair<SendOrPostCallback, object>>();
            private bool ending;
            internal readonly Thread Thread;

            internal OwnThreadContext()
            {
                Thread = new Thread(() =>
                {
                    SetSynchronizationContext(this);
                    while (true)
                    {
                        KeyValuePair<SendOrPostCallback, object> item;
                        lock (work)
                        {
                            while (work.Count == 0 && !ending)
                                Monitor.Wait(work);
                            if (work.Count == 0)
                                return;
                            item = work.Dequeue();
                        }
                        item.Key(item.Value);
                    }
                });
                Thread.IsBackground = true;
                Thread.Start();
            }

            public override void Post(SendOrPostCallback d, object state)
            {
                lock (work)
                {
                    work.Enqueue(new KeyValuePair<SendOrPostCallback, object>(d, state));
                    Monitor.Pulse(work);
                }
            }

            internal T Run<T>(Func<T> f)
            {
                T result = default(T);
                using (var done = new ManualResetEvent(false))
                {
                    Post(_ =>
                    {
                        result = f();
                        done.Set();
                    }, null);
                    Check.True(done.WaitOne(10000), "the context ran the work");
                }
                return result;
            }

            public void Dispose()
            {
                lock (work)
                {
                    ending = true;
                    Monitor.Pulse(work);
                }
                Thread.Join(5000);
            }
        }

        private static void HandlerThreads()
        {
            using (Simulator sim = TestRunner.StartSimulator("--stream 200"))
            {
                // Without a context: the wrapper's own thread.
                using (var client = new PlatformClient(autoReconnect: false))
                {
                    var recorder = new Recorder(client);
                    // From a handler too, the dictionary comes back whole (the
                    // simulator sends it before the machines' status).
                    int listed = -1;
                    client.MachineStatus += (s, e) => listed = client.QueryCidDictionary().Count;
                    client.Connect("127.0.0.1", sim.Port, TimeSpan.FromSeconds(5));
                    recorder.Next(0, 3 + 200 + 2 * 4);
                    Check.Equal(4, listed, "entries listed from a handler");
                    Check.True(recorder.Threads.All(t => t.Name == "SDK4200Client.Net events"),
                        "every handler on the wrapper's thread");
                }
                // Made on a thread with a context: that context's thread.
                using (var context = new OwnThreadContext())
                {
                    PlatformClient client = context.Run(() => new PlatformClient(autoReconnect: false));
                    try
                    {
                        var recorder = new Recorder(client);
                        client.Connect("127.0.0.1", sim.Port, TimeSpan.FromSeconds(5));
                        recorder.Next(0, 3);
                        client.QueryCidDictionary();
                        recorder.Next(3, 4);
                        Check.True(recorder.Threads.All(t => t == context.Thread), "every handler on the context's thread");
                        // Dispose from a handler on the context's thread: the entries
                        // still waiting for that thread are not raised.
                        int entries = 0;
                        client.CidInfo += (s, e) =>
                        {
                            if (++entries == 2)
                                client.Dispose();
                        };
                        client.QueryCidDictionary();
                        recorder.Next(7, 2);
                        Thread.Sleep(300);
                        Check.Equal(7 + 2, recorder.Count, "events after Dispose from a handler on the context");
                    }
                    finally
                    {
                        context.Run(() =>
                        {
                            client.Dispose();
                            return 0;
                        });
                    }
                }
            }
        }
    }
}
