using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;

namespace SDK4200Client.Net
{
    /// <summary>
    /// The link to an alarm management platform through SDK4200Client: requests as methods, news as events.
    /// </summary>
    /// <remarks>
    /// <para>One instance per process, as the library has one connection: a second constructor call throws
    /// <see cref="InvalidOperationException"/> until the first instance is disposed. An instance lives until
    /// <see cref="Dispose"/>: one that is no longer referenced still raises events and still holds the
    /// library. A process that ends without Dispose is closed at its end (<see cref="AppDomain.ProcessExit"/>).
    /// </para>
    /// <para>Events are raised on the <see cref="SynchronizationContext"/> that was current when the instance was
    /// made (the UI thread of a WinForms or WPF application), otherwise on a thread of this wrapper; never on the
    /// library's threads. They come one at a time, in the order the library delivered them. A handler may take
    /// its time: the events queue up behind it without limit and none is dropped, while the library holds the
    /// platform back. A handler may call any method, <see cref="Dispose"/> included.</para>
    /// <para>SDK4200Client.dll is a 32-bit DLL: on Windows the process must be 32-bit (Platform target x86).</para>
    /// </remarks>
    public sealed class PlatformClient : IDisposable
    {
        // The one delegate the library ever gets, held for the life of the
        // process: the library may still call it from a thread that was
        // inside the callback when the close stopped waiting for it.
        private static readonly NativeMethods.MessageCallback Callback = OnMessage;

        private static readonly object InstanceLock = new object();
        // The instance the callback feeds; null while there is none.
        private static PlatformClient current;

        private const int MaxHostLength = 24;
        private const int MaxTimeoutSeconds = 3600;

        private readonly EventPump pump;
        private readonly ManualResetEvent closed = new ManualResetEvent(false);
        private int disposeStarted;
        private volatile bool disposed;
        private volatile bool linkUp;
        private volatile MessageForm form = MessageForm.Json;
        // Which answer an answer text that does not name itself belongs to: the one asked for last.
        private volatile bool areaInfoAskedLast;
        // The messages delivered on this thread while it lists the dictionary.
        [ThreadStatic]
        private static List<byte[]> dictionaryQuery;
        // The managed id of the library thread that delivers this link's records and answers (0: none yet).
        // The library reports a link's end on its receive thread, its supervisor or the closing thread, and its
        // start on the connecting thread or the supervisor, never on this one: a link text on it is an answer.
        private int outputThread;
        private int handlerErrors;
        private static int exitHooked;

        /// <summary>Initialises the library, starts its background thread and captures the current
        /// <see cref="SynchronizationContext"/>, if any, for the events.</summary>
        /// <param name="autoReconnect">True to have the library connect again to the last address 18 to 21 s
        /// after a link was lost or fell silent; false to leave a lost link down.</param>
        /// <exception cref="PlatformNotSupportedException">A 64-bit process on Windows (build for x86), or no GBK
        /// encoding in the runtime.</exception>
        /// <exception cref="InvalidOperationException">Another instance is alive in this process.</exception>
        /// <exception cref="PlatformException">The library refused to start: other code in the process has
        /// initialised it already, or it could not have its buffer or thread.</exception>
        public PlatformClient(bool autoReconnect = true)
        {
            ProcessBitness.Check();
            Gbk.Require();
            lock (InstanceLock)
            {
                if (current != null)
                    throw new InvalidOperationException(
                        "A PlatformClient exists already in this process: the library has one connection per " +
                        "process; dispose the other instance first");
                pump = new EventPump(SynchronizationContext.Current, Decode, Raise);
                current = this;
                try
                {
                    if (NativeMethods.Init(Callback, autoReconnect ? 1 : 0) == 0)
                        throw new PlatformException(PlatformError.Refused,
                            "The library refused to start: other code in this process has initialised it " +
                            "already, or it could not have its buffer or thread");
                    // The library keeps the form across init and uninit; start from its default.
                    NativeMethods.vexa_pax4200_client_set_export_type((int)MessageForm.Json);
                }
                catch
                {
                    current = null;
                    pump.Close();
                    throw;
                }
            }
            // An instance lives until Dispose; a process that ends without it
            // must still close the link and the library's threads, or Mono
            // waits for them for ever.
            if (Interlocked.Exchange(ref exitHooked, 1) == 0)
            {
                AppDomain.CurrentDomain.ProcessExit += OnProcessEnd;
                AppDomain.CurrentDomain.DomainUnload += OnProcessEnd;
            }
        }

        private static void OnProcessEnd(object sender, EventArgs e)
        {
            try
            {
                PlatformClient client = Volatile.Read(ref current);
                if (client != null)
                    client.Dispose();
            }
            catch (Exception error)
            {
                Trace.TraceError("SDK4200Client.Net: closing at the process's end failed: " + error);
            }
        }

        /// <summary>The link has come up: after <see cref="Connect"/> and after an automatic reconnect.</summary>
        public event EventHandler<LinkEventArgs> LinkUp;

        /// <summary>The link has ended: the platform closed it, it failed or fell silent, or
        /// <see cref="Disconnect"/> closed it.</summary>
        public event EventHandler<LinkEventArgs> LinkDown;

        /// <summary>One alarm entry.</summary>
        public event EventHandler<AlarmEventArgs> Alarm;

        /// <summary>An alarm machine's status.</summary>
        public event EventHandler<MachineStatusEventArgs> MachineStatus;

        /// <summary>The platform could not carry out a place, remove or bypass request.</summary>
        public event EventHandler<RequestRefusedEventArgs> RequestRefused;

        /// <summary>The platform's answer to <see cref="RequestMachineList"/>.</summary>
        public event EventHandler<MachineListEventArgs> MachineList;

        /// <summary>The platform's answer to <see cref="RequestAreaInfo"/>.</summary>
        public event EventHandler<AreaInfoEventArgs> AreaInfo;

        /// <summary>One entry of the CID dictionary, in code order, after <see cref="QueryCidDictionary"/>.</summary>
        public event EventHandler<CidInfoEventArgs> CidInfo;

        /// <summary>A handler of one of the other events threw. The other handlers of that event still got it,
        /// and the events go on. Raised on the thread that raised the event; without a handler of its own, the
        /// error goes to <see cref="Trace"/>. An exception thrown here goes to <see cref="Trace"/>.</summary>
        public event EventHandler<HandlerErrorEventArgs> HandlerError;

        // For the tests: the messages the pump has decoded.
        internal long Decoded
        {
            get { return pump.Decoded; }
        }

        /// <summary>How many times a handler has thrown.</summary>
        public int HandlerErrors
        {
            get { return Volatile.Read(ref handlerErrors); }
        }

        /// <summary>True while the link to the platform is up, as far as the library has told.</summary>
        public bool IsConnected
        {
            get { return linkUp && !disposed; }
        }

        /// <summary>The form of the library's messages and of the answers the platform is asked for. Setting it
        /// tells the platform when the link is up, and holds for later links. The events are the same in both
        /// forms; only the answer texts differ.</summary>
        /// <exception cref="ArgumentOutOfRangeException">Not <see cref="MessageForm.Json"/> or
        /// <see cref="MessageForm.Xml"/>.</exception>
        public MessageForm Form
        {
            get { return form; }
            set
            {
                CheckOpen();
                if (value != MessageForm.Json && value != MessageForm.Xml)
                    throw new ArgumentOutOfRangeException("value", value, "Json or Xml");
                if (NativeMethods.vexa_pax4200_client_set_export_type((int)value) == 0)
                    throw Refused("set_export_type", 0);
                form = value;
            }
        }

        /// <summary>Connects to the platform and waits until the link is up; <see cref="LinkUp"/> follows.</summary>
        /// <param name="host">The platform's dotted IPv4 address, for example <c>192.168.1.10</c>.</param>
        /// <param name="port">Its port, 1 to 65535.</param>
        /// <param name="timeout">How long to wait for it, rounded up to whole seconds, at most an hour.</param>
        /// <exception cref="ArgumentException">An address that is not dotted IPv4, a port or timeout out of
        /// range.</exception>
        /// <exception cref="PlatformException">Already connected, or nothing answered in time.</exception>
        public void Connect(string host, int port, TimeSpan timeout)
        {
            int seconds = CheckConnectArguments(host, port, timeout);
            ConnectChecked(host, port, seconds);
        }

        /// <summary><see cref="Connect"/> on a thread of its own, for callers that must not wait; cancelling
        /// gives the attempt up (a link it brought up in the meantime is closed).</summary>
        /// <param name="host">The platform's dotted IPv4 address.</param>
        /// <param name="port">Its port, 1 to 65535.</param>
        /// <param name="timeout">How long to wait for it, rounded up to whole seconds, at most an hour.</param>
        /// <param name="cancellation">Gives the attempt up.</param>
        /// <returns>A task that completes when the link is up; it faults with the <see cref="PlatformException"/>
        /// of <see cref="Connect"/>, or is cancelled.</returns>
        /// <exception cref="ArgumentException">As for <see cref="Connect"/>, before anything starts.</exception>
        public Task ConnectAsync(string host, int port, TimeSpan timeout,
            CancellationToken cancellation = default(CancellationToken))
        {
            int seconds = CheckConnectArguments(host, port, timeout);
            cancellation.ThrowIfCancellationRequested();
            return Task.Factory.StartNew(() =>
            {
                // The library gives a pending connect up when asked to disconnect.
                using (cancellation.Register(() => NativeMethods.vexa_pax4200_client_disconnect()))
                {
                    try
                    {
                        ConnectChecked(host, port, seconds);
                    }
                    catch (PlatformException)
                    {
                        cancellation.ThrowIfCancellationRequested();
                        throw;
                    }
                }
                if (cancellation.IsCancellationRequested)
                {
                    Disconnect();
                    cancellation.ThrowIfCancellationRequested();
                }
            }, cancellation, TaskCreationOptions.LongRunning, TaskScheduler.Default);
        }

        private int CheckConnectArguments(string host, int port, TimeSpan timeout)
        {
            CheckOpen();
            IPAddress address;
            if (host == null)
                throw new ArgumentNullException("host");
            if (host.Length > MaxHostLength || host.Split('.').Length != 4 || !IPAddress.TryParse(host, out address) ||
                address.AddressFamily != AddressFamily.InterNetwork)
                throw new ArgumentException("a dotted IPv4 address such as 192.168.1.10, not \"" + host + "\"",
                    "host");
            if (port < 1 || port > 65535)
                throw new ArgumentOutOfRangeException("port", port, "1 to 65535");
            if (timeout <= TimeSpan.Zero || timeout > TimeSpan.FromSeconds(MaxTimeoutSeconds))
                throw new ArgumentOutOfRangeException("timeout", timeout, "more than 0, at most an hour");
            return (int)Math.Ceiling(timeout.TotalSeconds);
        }

        private void ConnectChecked(string host, int port, int seconds)
        {
            bool wasUp = linkUp;
            if (NativeMethods.vexa_pax4200_client_connect(host, port, seconds) == 1)
            {
                linkUp = true;
                return;
            }
            CheckOpen();
            if (wasUp || linkUp)
                throw new PlatformException(PlatformError.AlreadyConnected,
                    "A link is up already; disconnect first");
            throw new PlatformException(PlatformError.ConnectFailed,
                "Nothing answered at " + host + ":" + port + " within " + seconds + " s");
        }

        /// <summary>Closes the link; <see cref="LinkDown"/> follows. Nothing happens when it is down.</summary>
        public void Disconnect()
        {
            CheckOpen();
            int result = NativeMethods.vexa_pax4200_client_disconnect();
            if (result != 1)
                throw Refused("disconnect", result);
            linkUp = false;
        }

        /// <summary>Asks the platform to arm (place) an area of a machine.</summary>
        /// <param name="machine">The machine's id.</param>
        /// <param name="area">The area.</param>
        /// <param name="user">The user it is done for.</param>
        /// <exception cref="PlatformException">The link is down: nothing was sent.</exception>
        public void Place(int machine, int area, int user)
        {
            Operate("operate_place", () => NativeMethods.vexa_pax4200_client_operate_place(machine, area, user));
        }

        /// <summary>Asks the platform to disarm (remove) an area of a machine.</summary>
        /// <param name="machine">The machine's id.</param>
        /// <param name="area">The area.</param>
        /// <param name="user">The user it is done for.</param>
        /// <exception cref="PlatformException">The link is down: nothing was sent.</exception>
        public void Remove(int machine, int area, int user)
        {
            Operate("operate_remove", () => NativeMethods.vexa_pax4200_client_operate_remove(machine, area, user));
        }

        /// <summary>Asks the platform to bypass a zone of a machine, or to restore it.</summary>
        /// <param name="machine">The machine's id.</param>
        /// <param name="zone">The zone.</param>
        /// <param name="on">True to bypass the zone, false to restore it.</param>
        /// <exception cref="PlatformException">The link is down: nothing was sent.</exception>
        public void Bypass(int machine, int zone, bool on)
        {
            Operate("operate_bypass", () => NativeMethods.vexa_pax4200_client_operate_bypass(machine, zone, on ? 1 : 0));
        }

        /// <summary>Asks the platform to arm an area of a gx204 machine.</summary>
        /// <param name="machine">The machine's id.</param>
        /// <param name="area">The area.</param>
        /// <param name="user">The user it is done for.</param>
        /// <exception cref="PlatformException">The link is down: nothing was sent.</exception>
        public void PlaceGx204(int machine, int area, int user)
        {
            Operate("operate_place_gx204", () => NativeMethods.vexa_pax4200_client_operate_place_gx204(machine, area, user));
        }

        /// <summary>Asks the platform to bypass a zone in an area of a gx204 machine, or to restore it.</summary>
        /// <param name="machine">The machine's id.</param>
        /// <param name="area">The area.</param>
        /// <param name="zone">The zone.</param>
        /// <param name="on">True to bypass the zone, false to restore it.</param>
        /// <exception cref="PlatformException">The link is down: nothing was sent.</exception>
        public void BypassGx204(int machine, int area, int zone, bool on)
        {
            Operate("operate_bypass_gx204",
                () => NativeMethods.vexa_pax4200_client_operate_bypass_gx204(machine, area, zone, on ? 1 : 0));
        }

        /// <summary>Asks the platform for its machine list; <see cref="MachineList"/> brings the answer.</summary>
        /// <exception cref="PlatformException">The link is down: no answer would come.</exception>
        public void RequestMachineList()
        {
            CheckLink();
            areaInfoAskedLast = false;
            int result = NativeMethods.vexa_pax4200_client_get_machinelist();
            if (result != 1)
                throw Refused("get_machinelist", result);
        }

        /// <summary>Asks the platform for one machine's area information; <see cref="AreaInfo"/> brings the
        /// answer.</summary>
        /// <param name="machine">The machine's id.</param>
        /// <exception cref="PlatformException">The link is down: no answer would come.</exception>
        public void RequestAreaInfo(int machine)
        {
            CheckLink();
            areaInfoAskedLast = true;
            int result = NativeMethods.vexa_pax4200_client_get_machine_areainfo(machine);
            if (result != 1)
                throw Refused("get_machine_areainfo", result);
        }

        /// <summary>Lists the library's CID dictionary (what the platform has sent, kept across links), in code
        /// order. The entries are raised as <see cref="CidInfo"/> events as well.</summary>
        /// <returns>The entries.</returns>
        /// <exception cref="PlatformException">The link is down.</exception>
        public IReadOnlyList<CidInfoEventArgs> QueryCidDictionary()
        {
            CheckOpen();
            // The library delivers the entries on this thread before the call returns.
            var collected = new List<byte[]>();
            List<byte[]> outer = dictionaryQuery;
            dictionaryQuery = collected;
            int result;
            try
            {
                result = NativeMethods.vexa_pax4200_client_query_cidinfo();
            }
            finally
            {
                dictionaryQuery = outer;
            }
            if (result != 1)
                throw new PlatformException(PlatformError.LinkDown, "The link to the platform is down");
            var entries = new List<CidInfoEventArgs>(collected.Count);
            foreach (byte[] bytes in collected)
            {
                CidInfoEventArgs entry = MessageReader.Read(Gbk.Decode(bytes, bytes.Length)) as CidInfoEventArgs;
                if (entry != null)
                    entries.Add(entry);
            }
            return entries.AsReadOnly();
        }

        /// <summary>Closes the link and the library. Safe from any thread and from inside a handler; no event is
        /// raised once it has returned. A handler still running on another thread is waited for up to 2 s.
        /// Afterwards a new instance may be made.</summary>
        public void Dispose()
        {
            // Shut first, so that no call of Dispose returns before the gate is.
            pump.Shut();
            disposed = true;
            if (Interlocked.Exchange(ref disposeStarted, 1) == 1)
            {
                // Another call is closing. A handler must not wait for the
                // close that may be waiting for that very handler.
                if (!pump.OnHandlerThread)
                    closed.WaitOne();
                return;
            }
            try
            {
                NativeMethods.vexa_pax4200_client_uninit();
                linkUp = false;
                pump.Close();
                lock (InstanceLock)
                    current = null;
            }
            finally
            {
                closed.Set();
            }
        }

        // The library's callback, on its threads: copy the text and hand it
        // on. Nothing may escape it.
        private static void OnMessage(IntPtr text, int length)
        {
            try
            {
                PlatformClient client = Volatile.Read(ref current);
                if (client == null || text == IntPtr.Zero || length < 0)
                    return;
                byte[] bytes = new byte[length];
                Marshal.Copy(text, bytes, 0, length);
                client.Received(bytes);
            }
            catch (Exception)
            {
                // Out of memory at worst; the library's thread must go on.
            }
        }

        private void Received(byte[] bytes)
        {
            List<byte[]> query = dictionaryQuery;
            if (query != null)
                query.Add(bytes);
            bool up;
            int thread = Thread.CurrentThread.ManagedThreadId;
            bool answer = false;
            if (!MessageReader.IsLinkMessage(bytes, out up))
            {
                // The dictionary comes on the host's thread, which may close the link next.
                if (query == null)
                    outputThread = thread;
            }
            else if (outputThread == thread)
                answer = true;
            else
            {
                // A new link's thread may reuse an ended one's id.
                outputThread = 0;
                linkUp = up;
                // The library tells the platform the form only when it is
                // set; tell each new link, so that the answers keep to it.
                if (up)
                    NativeMethods.vexa_pax4200_client_set_export_type((int)form);
            }
            pump.Add(new Delivery(bytes, answer));
        }

        private PlatformEventArgs Decode(Delivery delivery)
        {
            byte[] bytes = delivery.Bytes;
            string text = Gbk.Decode(bytes, bytes.Length);
            PlatformEventArgs e = delivery.IsAnswer ? null : MessageReader.Read(text);
            if (e != null)
                return e;
            bool areaInfo = MessageReader.Names(text, "areainfo") ||
                            (!MessageReader.Names(text, "machinelist") && areaInfoAskedLast);
            return areaInfo ? (PlatformEventArgs)new AreaInfoEventArgs(text) : new MachineListEventArgs(text);
        }

        private void Raise(PlatformEventArgs e)
        {
            LinkEventArgs link = e as LinkEventArgs;
            if (link != null)
            {
                Fire(link.IsUp ? LinkUp : LinkDown, link);
                return;
            }
            if (Fire(Alarm, e as AlarmEventArgs) || Fire(MachineStatus, e as MachineStatusEventArgs) ||
                Fire(RequestRefused, e as RequestRefusedEventArgs) || Fire(CidInfo, e as CidInfoEventArgs) ||
                Fire(MachineList, e as MachineListEventArgs))
                return;
            Fire(AreaInfo, e as AreaInfoEventArgs);
        }

        // Every handler gets the event, whatever the one before it threw.
        private bool Fire<T>(EventHandler<T> handler, T e) where T : PlatformEventArgs
        {
            if (e == null)
                return false;
            if (handler == null)
                return true;
            foreach (Delegate one in handler.GetInvocationList())
            {
                try
                {
                    ((EventHandler<T>)one)(this, e);
                }
                catch (Exception error)
                {
                    HandlerFailed(e, error);
                }
            }
            return true;
        }

        private void HandlerFailed(PlatformEventArgs e, Exception error)
        {
            Interlocked.Increment(ref handlerErrors);
            EventHandler<HandlerErrorEventArgs> report = HandlerError;
            if (report == null)
            {
                Trace.TraceError("SDK4200Client.Net: a handler of " + e.GetType().Name + " threw: " + error);
                return;
            }
            try
            {
                report(this, new HandlerErrorEventArgs(e, error));
            }
            catch (Exception again)
            {
                Trace.TraceError("SDK4200Client.Net: a HandlerError handler threw: " + again);
            }
        }

        private void Operate(string name, Func<int> request)
        {
            CheckOpen();
            int result = request();
            if (result == NativeMethods.RecordSent)
                return;
            if (result == NativeMethods.LinkDown)
                throw new PlatformException(PlatformError.LinkDown,
                    "The link to the platform is down: nothing was sent");
            throw Refused(name, result);
        }

        private void CheckLink()
        {
            CheckOpen();
            if (!linkUp)
                throw new PlatformException(PlatformError.LinkDown,
                    "The link to the platform is down: nothing was sent");
        }

        private void CheckOpen()
        {
            if (disposed)
                throw new ObjectDisposedException("PlatformClient");
        }

        private static PlatformException Refused(string call, int result)
        {
            return new PlatformException(PlatformError.Refused,
                "The library refused " + call + " (it returned " + result + ")");
        }
    }
}
