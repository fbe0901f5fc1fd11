using System.Collections.Generic;
using System.Threading;

namespace SDK4200Client.Net.Tests
{
    // Everything a client raises, in order, with the thread that raised it.
    internal sealed class Recorder
    {
        private readonly List<PlatformEventArgs> events = new List<PlatformEventArgs>();
        private readonly List<Thread> threads = new List<Thread>();

        internal Recorder(PlatformClient client)
        {
            client.LinkUp += (s, e) => Add(e);
            client.LinkDown += (s, e) => Add(e);
            client.Alarm += (s, e) => Add(e);
            client.MachineStatus += (s, e) => Add(e);
            client.RequestRefused += (s, e) => Add(e);
            client.MachineList += (s, e) => Add(e);
            client.AreaInfo += (s, e) => Add(e);
            client.CidInfo += (s, e) => Add(e);
        }

        internal int Count
        {
            get
            {
                lock (events)
                    return events.Count;
            }
        }

        internal List<PlatformEventArgs> Events
        {
            get
            {
                lock (events)
                    return new List<PlatformEventArgs>(events);
            }
        }

        internal List<Thread> Threads
        {
            get
            {
                lock (events)
                    return new List<Thread>(threads);
            }
        }

        // The events from index `from` on, once there are `count` of them.
        internal List<PlatformEventArgs> Next(int from, int count)
        {
            try
            {
                Check.Eventually(() => Count >= from + count, 10000, count + " events after the first " + from);
            }
            catch (CheckFailed e)
            {
                throw new CheckFailed(e.Message + "; got " + string.Join(" | ", Events));
            }
            return Events.GetRange(from, count);
        }

        private void Add(PlatformEventArgs e)
        {
            lock (events)
            {
                events.Add(e);
                threads.Add(Thread.CurrentThread);
            }
        }
    }
}
