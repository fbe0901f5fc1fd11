using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace SDK4200Client.Net
{
    /// <summary>
    /// The link to an alarm management platform through the sdk4200 library: requests as methods, news as events.
    /// </summary>
    /// <remarks>
    /// <para>A process may have several instances, each with its own link to a platform (each is a client of the
    /// sdk4200 library: sdk4200.dll, libsdk4200.so.2). An instance lives until
    /// <see cref="Dispose"/>: one that is no longer referenced still raises events and still holds the
    /// library. A process that ends without Dispose is closed at its end (<see cref="AppDomain.ProcessExit"/>).
    /// </para>
    /// <para>Events are raised on the <see cref="SynchronizationContext"/> that was current when the instance was
    /// made (the UI thread of a WinForms or WPF application), otherwise on a thread of this wrapper; never on the
    /// library's threads. They come one at a time, in the order the library delivered them. A handler may take
    /// its time: the events queue up behind it without limit and none is dropped, while the library holds the
    /// platform back. A handler may call any method, <see cref="Dispose"/> included.</para>
    /// <para>The SDK's DLLs are 32-bit: on Windows the process must be 32-bit (Platform target x86).</para>
    /// </remarks>
    public sealed class PlatformClient : IDisposable
    {
        // The sdk4200 library's callback, one for every instance (its context
        // names the instance), held for the life of the process.
        private static readonly InstanceMethods.EventCallback EventCallback = OnEvent;
        private static readonly IntPtr EventCallbackPointer = Marshal.GetFunctionPointerForDelegate(EventCallback);

        private static readonly object InstanceLock = new object();
        // Every open instance, closed at the process's end.
        private static readonly List<PlatformClient> open = new List<PlatformClient>();

        // The sdk4200 library's client.
        private readonly IntPtr handle;
        // This instance for the library's callback, freed once the client is closed.
        private GCHandle self;
        // Which answer each request id waits for (true: area information). The lock is held across a request
        // and its entry, so that the answer's decoding finds it.
        private readonly object requestLock = new object();
        private readonly Dictionary<long, bool> answerKinds = new Dictionary<long, bool>();

        private const int MaxHostLength = 24;
        private const int MaxTimeoutSeconds = 3600;

        private readonly EventPump pump;
        private readonly ManualResetEvent closed = new ManualResetEvent(false);
        private int disposeStarted;
        private volatile bool disposed;
        private volatile bool linkUp;
        private volatile MessageForm form = MessageForm.Json;
        // The entries delivered on this thread while it lists the dictionary.
        [ThreadStatic]
        private static List<byte[]> dictionaryQuery;
        private int handlerErrors;
        private static int exitHooked;

        /// <summary>Initialises the library, starts its background thread and captures the current
        /// <see cref="SynchronizationContext"/>, if any, for the events.</summary>
        /// <param name="autoReconnect">True to have the library connect again to the last address 18 to 21 s
        /// after a link was lost or fell silent; false to leave a lost link down.</param>
        /// <exception cref="PlatformNotSupportedException">A 64-bit process on Windows (build for x86), or no GBK
        /// encoding in the runtime.</exception>
        /// <exception cref="InvalidOperationException">Another instance is alive in this process (the
        /// SDK4200Client library only).</exception>
        /// <exception cref="PlatformException">The library refused to start: other code in the process has
        /// initialised it already, or it could not have its buffer or thread.</exception>
        public PlatformClient(bool autoReconnect = true)
        {
            ProcessBitness.Check();
            InstanceMethods.Require();
            pump = new EventPump(SynchronizationContext.Current, Decode, Raise);
            self = GCHandle.Alloc(this);
            var options = new InstanceMethods.Options();
            InstanceMethods.sdk4200_options_init(ref options);
            options.AutoReconnect = autoReconnect ? 1 : 0;
            options.Form = (int)MessageForm.Json;
            options.OnEvent = EventCallbackPointer;
            options.EventContext = GCHandle.ToIntPtr(self);
            int result = InstanceMethods.sdk4200_open(ref options, out handle);
            if (result != InstanceMethods.Ok || handle == IntPtr.Zero)
            {
                self.Free();
                pump.Close();
                throw new PlatformException(PlatformError.Refused,
                    "The library would not open a client: " + InstanceMethods.ErrorText(result));
            }
            lock (InstanceLock)
                open.Add(this);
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
            PlatformClient[] clients;
            lock (InstanceLock)
                clients = open.ToArray();
            foreach (PlatformClient client in clients)
            {
                try
                {
                    client.Dispose();
                }
                catch (Exception error)
                {
                    Trace.TraceError("SDK4200Client.Net: closing at the process's end failed: " + error);
                }
            }
        }

        /// <summary>The link has come up: after <see cref="Connect"/> and after an automatic reconnect.</summary>
        public event EventHandler<LinkEventArgs> LinkUp;

        /// <summary>The link has ended: the platform closed it, it failed or fell silent, or
        /// <see cref="Disconnect"/> closed it; <see cref="LinkEventArgs.Reason"/> says which.</summary>
        public event EventHandler<LinkEventArgs> LinkDown;

        /// <summary>A connect the library made on its own (automatic reconnect) failed; it tries again later.
        /// Raised with the sdk4200 library only.</summary>
        public event EventHandler<ConnectFailedEventArgs> ConnectFailed;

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
                int result = InstanceMethods.sdk4200_set_form(handle, (int)value);
                if (result != InstanceMethods.Ok)
                    throw Refused("sdk4200_set_form", result);
                form = value;
            }
        }

        /// <summary>Connects to the platform and waits until the link is up; <see cref="LinkUp"/> follows.</summary>
        /// <param name="host">The platform's dotted IPv4 address, for example <c>192.168.1.10</c>.</param>
        /// <param name="port">Its port, 1 to 65535.</param>
        /// <param name="timeout">How long to wait for it, at most an hour; rounded up to milliseconds (to whole
        /// seconds with the SDK4200Client library).</param>
        /// <exception cref="ArgumentException">An address that is not dotted IPv4, a port or timeout out of
        /// range.</exception>
        /// <exception cref="PlatformException">Already connected, or no link (refused, nothing answered in time:
        /// <see cref="PlatformException.LibraryReason"/> says which).</exception>
        public void Connect(string host, int port, TimeSpan timeout)
        {
            CheckConnectArguments(host, port, timeout);
            ConnectChecked(host, port, timeout);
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
            CheckConnectArguments(host, port, timeout);
            cancellation.ThrowIfCancellationRequested();
            return Task.Factory.StartNew(() =>
            {
                // The library gives a pending connect up when asked to disconnect.
                using (cancellation.Register(() => NativeDisconnect()))
                {
                    try
                    {
                        ConnectChecked(host, port, timeout);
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

        private void CheckConnectArguments(string host, int port, TimeSpan timeout)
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
        }

        private int NativeDisconnect()
        {
            return InstanceMethods.sdk4200_disconnect(handle);
        }

        private void ConnectChecked(string host, int port, TimeSpan timeout)
        {
            // Its link-up event has set linkUp on this thread before it returns;
            // setting it here could undo a link-down that came right after.
            int result = InstanceMethods.sdk4200_connect(handle, host, port, (int)Math.Ceiling(timeout.TotalMilliseconds));
            if (result == InstanceMethods.Ok)
                return;
            CheckOpen();
            string why = InstanceMethods.ErrorText(result);
            if (result == InstanceMethods.ConnectedResult)
                throw new PlatformException(PlatformError.AlreadyConnected, "A link is up already; disconnect first",
                    why);
            throw new PlatformException(PlatformError.ConnectFailed, "No link to " + host + ":" + port + ": " + why,
                why);
        }

        /// <summary>Closes the link; <see cref="LinkDown"/> follows. Nothing happens when it is down.</summary>
        public void Disconnect()
        {
            CheckOpen();
            int result = NativeDisconnect();
            if (result != InstanceMethods.Ok)
                throw Refused("sdk4200_disconnect", result);
            linkUp = false;
        }

        /// <summary>Asks the platform to arm (place) an area of a machine.</summary>
        /// <param name="machine">The machine's id.</param>
        /// <param name="area">The area.</param>
        /// <param name="user">The user it is done for.</param>
        /// <returns>The request's id, which a <see cref="RequestRefused"/> for it carries.</returns>
        /// <exception cref="PlatformException">The link is down: nothing was sent.</exception>
        public long Place(int machine, int area, int user)
        {
            return Operate("operate_place", () => InstanceMethods.sdk4200_operate_place(handle, machine, area, user));
        }

        /// <summary>Asks the platform to disarm (remove) an area of a machine.</summary>
        /// <param name="machine">The machine's id.</param>
        /// <param name="area">The area.</param>
        /// <param name="user">The user it is done for.</param>
        /// <returns>The request's id, as for <see cref="Place"/>.</returns>
        /// <exception cref="PlatformException">The link is down: nothing was sent.</exception>
        public long Remove(int machine, int area, int user)
        {
            return Operate("operate_remove", () => InstanceMethods.sdk4200_operate_remove(handle, machine, area, user));
        }

        /// <summary>Asks the platform to bypass a zone of a machine, or to restore it.</summary>
        /// <param name="machine">The machine's id.</param>
        /// <param name="zone">The zone.</param>
        /// <param name="on">True to bypass the zone, false to restore it.</param>
        /// <returns>The request's id, as for <see cref="Place"/>.</returns>
        /// <exception cref="PlatformException">The link is down: nothing was sent.</exception>
        public long Bypass(int machine, int zone, bool on)
        {
            return Operate("operate_bypass", () => InstanceMethods.sdk4200_operate_bypass(handle, machine, zone, on ? 1 : 0));
        }

        /// <summary>Asks the platform to arm an area of a gx204 machine.</summary>
        /// <param name="machine">The machine's id.</param>
        /// <param name="area">The area.</param>
        /// <param name="user">The user it is done for.</param>
        /// <returns>The request's id, as for <see cref="Place"/>.</returns>
        /// <exception cref="PlatformException">The link is down: nothing was sent.</exception>
        public long PlaceGx204(int machine, int area, int user)
        {
            return Operate("operate_place_gx204", () => InstanceMethods.sdk4200_operate_place_gx204(handle, machine, area, user));
        }

        /// <summary>Asks the platform to bypass a zone in an area of a gx204 machine, or to restore it.</summary>
        /// <param name="machine">The machine's id.</param>
        /// <param name="area">The area.</param>
        /// <param name="zone">The zone.</param>
        /// <param name="on">True to bypass the zone, false to restore it.</param>
        /// <returns>The request's id, as for <see cref="Place"/>.</returns>
        /// <exception cref="PlatformException">The link is down: nothing was sent.</exception>
        public long BypassGx204(int machine, int area, int zone, bool on)
        {
            return Operate("operate_bypass_gx204", () => InstanceMethods.sdk4200_operate_bypass_gx204(handle, machine, area, zone, on ? 1 : 0));
        }

        /// <summary>Asks the platform for its machine list; <see cref="MachineList"/> brings the answer.</summary>
        /// <returns>The request's id, which its answer carries.</returns>
        /// <exception cref="PlatformException">The link is down: no answer would come.</exception>
        public long RequestMachineList()
        {
            return Ask(false, "get_machinelist", () => InstanceMethods.sdk4200_get_machine_list(handle));
        }

        /// <summary>Asks the platform for one machine's area information; <see cref="AreaInfo"/> brings the
        /// answer.</summary>
        /// <param name="machine">The machine's id.</param>
        /// <returns>The request's id, which its answer carries.</returns>
        /// <exception cref="PlatformException">The link is down: no answer would come.</exception>
        public long RequestAreaInfo(int machine)
        {
            return Ask(true, "get_machine_areainfo", () => InstanceMethods.sdk4200_get_machine_areainfo(handle, machine));
        }

        private long Ask(bool areaInfo, string name, Func<long> request)
        {
            CheckOpen();
            lock (requestLock)
            {
                long id = Checked(name, request());
                answerKinds[id] = areaInfo;
                return id;
            }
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
            long result;
            try
            {
                result = InstanceMethods.sdk4200_query_dictionary(handle);
            }
            finally
            {
                dictionaryQuery = outer;
            }
            Checked("sdk4200_query_dictionary", result);
            var entries = new List<CidInfoEventArgs>(collected.Count);
            foreach (byte[] bytes in collected)
            {
                CidInfoEventArgs entry = MessageReader.Read(Encoding.UTF8.GetString(bytes)) as CidInfoEventArgs;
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
                // No event comes once it has returned: the callback's handle may go.
                InstanceMethods.sdk4200_close(handle);
                self.Free();
                linkUp = false;
                pump.Close();
                lock (InstanceLock)
                    open.Remove(this);
            }
            finally
            {
                closed.Set();
            }
        }

        // The sdk4200 library's callback, on its threads (and on the caller's
        // for a connect's link-up and a dictionary listing): copy the UTF-8
        // text and hand it on. Nothing may escape it.
        private static void OnEvent(IntPtr context, IntPtr e)
        {
            try
            {
                PlatformClient client = GCHandle.FromIntPtr(context).Target as PlatformClient;
                if (client == null || e == IntPtr.Zero)
                    return;
                int kind = Marshal.ReadInt32(e, InstanceMethods.KindOffset);
                long requestId = Marshal.ReadInt64(e, InstanceMethods.RequestIdOffset);
                IntPtr reason = Marshal.ReadIntPtr(e, InstanceMethods.ReasonOffset);
                int length = Marshal.ReadInt32(e, InstanceMethods.TextUtf8LengthOffset);
                IntPtr text = Marshal.ReadIntPtr(e, InstanceMethods.TextUtf8Offset);
                byte[] bytes = new byte[Math.Max(length, 0)];
                if (length > 0 && text != IntPtr.Zero)
                    Marshal.Copy(text, bytes, 0, length);
                string why = reason == IntPtr.Zero ? "" : Marshal.PtrToStringAnsi(reason);
                client.ReceivedEvent(new Delivery(bytes, kind, requestId, why));
            }
            catch (Exception)
            {
                // Out of memory at worst; the library's thread must go on.
            }
        }

        private void ReceivedEvent(Delivery delivery)
        {
            switch (delivery.Kind)
            {
                case InstanceMethods.DictionaryEntry:
                    List<byte[]> query = dictionaryQuery;
                    if (query != null)
                        query.Add(delivery.Bytes);
                    break;
                case InstanceMethods.LinkUp:
                    // The library has told the new link the form already.
                    linkUp = true;
                    break;
                case InstanceMethods.LinkDown:
                    linkUp = false;
                    break;
            }
            pump.Add(delivery);
        }

        // An event: its kind says what it is, whatever its text looks like.
        private PlatformEventArgs Decode(Delivery delivery)
        {
            string text = Encoding.UTF8.GetString(delivery.Bytes);
            switch (delivery.Kind)
            {
                case InstanceMethods.LinkUp:
                case InstanceMethods.LinkDown:
                    LinkEventArgs link = MessageReader.Read(text) as LinkEventArgs;
                    return new LinkEventArgs(delivery.Kind == InstanceMethods.LinkUp, link != null ? link.Info : text,
                        delivery.Kind == InstanceMethods.LinkDown ? delivery.Reason : "");
                case InstanceMethods.ConnectFailed:
                    return new ConnectFailedEventArgs(delivery.Reason);
                case InstanceMethods.Refusal:
                    RequestRefusedEventArgs refusal = MessageReader.Read(text) as RequestRefusedEventArgs;
                    return new RequestRefusedEventArgs(refusal != null ? refusal.Info : text)
                    {
                        RequestId = delivery.RequestId,
                    };
                case InstanceMethods.Answer:
                    bool areaInfo;
                    bool known;
                    // Taken after the request that holds it has listed its id.
                    lock (requestLock)
                    {
                        known = answerKinds.TryGetValue(delivery.RequestId, out areaInfo);
                        answerKinds.Remove(delivery.RequestId);
                    }
                    if (!known)
                        areaInfo = MessageReader.Names(text, "areainfo");
                    AnswerEventArgs answer = areaInfo
                        ? (AnswerEventArgs)new AreaInfoEventArgs(text)
                        : new MachineListEventArgs(text);
                    answer.RequestId = delivery.RequestId;
                    return answer;
                default:
                    PlatformEventArgs e = MessageReader.Read(text);
                    if (e == null)
                        Trace.TraceWarning("SDK4200Client.Net: a message could not be read: " + text);
                    return e;
            }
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
                Fire(ConnectFailed, e as ConnectFailedEventArgs) ||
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

        private long Operate(string name, Func<long> request)
        {
            CheckOpen();
            return Checked(name, request());
        }

        // An id of the library's, or its failure as an exception.
        private long Checked(string name, long result)
        {
            if (result > 0)
                return result;
            CheckOpen();
            if (result == InstanceMethods.LinkDownResult)
                throw new PlatformException(PlatformError.LinkDown,
                    "The link to the platform is down: nothing was sent");
            throw new PlatformException(PlatformError.Refused,
                "The library refused " + name + ": " + InstanceMethods.ErrorText(result));
        }

        private void CheckOpen()
        {
            if (disposed)
                throw new ObjectDisposedException("PlatformClient");
        }

        private static PlatformException Refused(string call, long result)
        {
            return new PlatformException(PlatformError.Refused,
                "The library refused " + call + " (it returned " + result + ")");
        }
    }
}
