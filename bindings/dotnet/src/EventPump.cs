// Carries the library's messages from its threads to the host's handlers.
// The library's thread only copies the bytes into an unbounded queue; the
// pump's own thread decodes them and raises the events, or posts them to
// the SynchronizationContext the client was made on. A slow handler thus
// holds back only the queue, and the library's threads never run host code.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Threading;

namespace SDK4200Client.Net
{
    // One event as the library delivered it: its kind, UTF-8 text, request
    // id and reason.
    internal struct Delivery
    {
        internal readonly byte[] Bytes;
        internal readonly int Kind;
        internal readonly long RequestId;
        internal readonly string Reason;

        internal Delivery(byte[] bytes, int kind, long requestId, string reason)
        {
            Bytes = bytes;
            Kind = kind;
            RequestId = requestId;
            Reason = reason;
        }
    }

    internal sealed class EventPump
    {
        // How long the close waits for a handler that runs on another thread.
        private const int HandlerWaitMs = 2000;
        // How many events one posted batch raises before it lets the UI thread breathe.
        private const int BatchSize = 64;

        private readonly Func<Delivery, PlatformEventArgs> decode;
        private readonly Action<PlatformEventArgs> raise;
        private readonly SynchronizationContext context;
        private readonly Thread thread;

        private readonly object queueLock = new object();
        private readonly Queue<Delivery> queue = new Queue<Delivery>();
        private bool stopped;

        // Decoded events waiting for the context, and whether a batch is posted.
        private readonly Queue<PlatformEventArgs> ready = new Queue<PlatformEventArgs>();
        private bool batchPosted;

        // The gate every raise passes: once shut, no handler starts.
        private readonly object gate = new object();
        private bool shut;
        // Messages the pump has decoded; written by its thread only.
        private long decoded;
        // shut, read without the gate by the pump between two messages.
        private volatile bool halted;
        private Thread raising;

        internal EventPump(SynchronizationContext context, Func<Delivery, PlatformEventArgs> decode,
            Action<PlatformEventArgs> raise)
        {
            this.context = context;
            this.decode = decode;
            this.raise = raise;
            thread = new Thread(Run);
            thread.IsBackground = true;
            thread.Name = "SDK4200Client.Net events";
            thread.Start();
        }

        // Called on the library's threads: must not block or throw.
        internal void Add(Delivery message)
        {
            lock (queueLock)
            {
                if (stopped)
                    return;
                queue.Enqueue(message);
                if (queue.Count == 1)
                    Monitor.Pulse(queueLock);
            }
        }

        internal long Decoded
        {
            get { return Interlocked.Read(ref decoded); }
        }

        // True on the thread that runs a handler now (the pump's, or the context's).
        internal bool OnHandlerThread
        {
            get
            {
                lock (gate)
                    return raising == Thread.CurrentThread || thread == Thread.CurrentThread;
            }
        }

        // No handler starts after this returns.
        internal void Shut()
        {
            lock (gate)
                shut = true;
            halted = true;
        }

        // Shuts the gate, waits (bounded) for a handler running on another
        // thread to return, and ends the pump's thread. Safe from a handler.
        internal void Close()
        {
            int deadline = Environment.TickCount + HandlerWaitMs;
            halted = true;
            lock (gate)
            {
                shut = true;
                while (raising != null && raising != Thread.CurrentThread)
                {
                    int left = deadline - Environment.TickCount;
                    if (left <= 0 || !Monitor.Wait(gate, left))
                        break;
                }
            }
            lock (queueLock)
            {
                stopped = true;
                queue.Clear();
                Monitor.Pulse(queueLock);
            }
            // Within the same bound: a pump thread still in a handler ends
            // on its own once the handler returns.
            if (thread != Thread.CurrentThread)
                thread.Join(Math.Max(0, deadline - Environment.TickCount));
        }

        private void Run()
        {
            List<Delivery> batch = new List<Delivery>();
            while (true)
            {
                lock (queueLock)
                {
                    while (queue.Count == 0 && !stopped)
                        Monitor.Wait(queueLock);
                    if (stopped)
                        return;
                    batch.AddRange(queue);
                    queue.Clear();
                }
                foreach (Delivery message in batch)
                {
                    // A closing client's batch is not worth decoding.
                    if (halted)
                        return;
                    ++decoded;
                    PlatformEventArgs e = Decode(message);
                    if (e == null)
                        continue;
                    if (context == null)
                        Raise(e);
                    else
                        Post(e);
                }
                batch.Clear();
            }
        }

        private PlatformEventArgs Decode(Delivery message)
        {
            try
            {
                return decode(message);
            }
            catch (Exception error)
            {
                Trace.TraceError("SDK4200Client.Net: a message could not be decoded: " + error);
                return null;
            }
        }

        private void Post(PlatformEventArgs e)
        {
            bool post;
            lock (ready)
            {
                ready.Enqueue(e);
                post = !batchPosted;
                batchPosted = true;
            }
            if (post)
                PostBatch();
        }

        private void PostBatch()
        {
            try
            {
                context.Post(RaiseBatch, null);
            }
            catch (Exception error)
            {
                // The context is gone (its window closed): the events wait
                // for the next post, and the close drops them.
                lock (ready)
                    batchPosted = false;
                Trace.TraceError("SDK4200Client.Net: cannot post to the synchronization context: " + error);
            }
        }

        // Runs on the context's thread: raises what is ready, a batch at a
        // time, and posts itself again while more is waiting.
        private void RaiseBatch(object unused)
        {
            for (int n = 0; n < BatchSize; ++n)
            {
                PlatformEventArgs e;
                lock (ready)
                {
                    if (ready.Count == 0)
                    {
                        batchPosted = false;
                        return;
                    }
                    e = ready.Dequeue();
                }
                Raise(e);
            }
            PostBatch();
        }

        private void Raise(PlatformEventArgs e)
        {
            lock (gate)
            {
                if (shut)
                    return;
                raising = Thread.CurrentThread;
            }
            try
            {
                raise(e);
            }
            catch (Exception error)
            {
                // A handler's fault must not end the events for the others.
                Trace.TraceError("SDK4200Client.Net: an event handler threw: " + error);
            }
            finally
            {
                lock (gate)
                {
                    raising = null;
                    Monitor.PulseAll(gate);
                }
            }
        }
    }
}
