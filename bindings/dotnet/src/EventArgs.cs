// The events' data: immutable, decoded from GBK, the same whichever message
// form the library writes. Two arguments are equal when their values are.
using System;
using System.Globalization;
using System.Text;

namespace SDK4200Client.Net
{
    /// <summary>The data of every event of <see cref="PlatformClient"/>: immutable values that compare equal when
    /// they are equal, whichever message form they were read from.</summary>
    public abstract class PlatformEventArgs : EventArgs
    {
        private readonly string kind;
        private readonly string[] names;
        private readonly object[] values;

        internal PlatformEventArgs(string kind, string[] names, object[] values)
        {
            this.kind = kind;
            this.names = names;
            this.values = values;
        }

        internal object Value(int index)
        {
            return values[index];
        }

        /// <summary>True when <paramref name="obj"/> is the same kind of event with the same values.</summary>
        /// <param name="obj">The object to compare with.</param>
        /// <returns>Whether the two are equal.</returns>
        public override bool Equals(object obj)
        {
            PlatformEventArgs other = obj as PlatformEventArgs;
            if (other == null || other.GetType() != GetType())
                return false;
            for (int i = 0; i < values.Length; ++i)
                if (!Equals(values[i], other.values[i]))
                    return false;
            return true;
        }

        /// <summary>A hash of the values.</summary>
        /// <returns>The hash.</returns>
        public override int GetHashCode()
        {
            int hash = kind.GetHashCode();
            foreach (object v in values)
                hash = hash * 31 + (v == null ? 0 : v.GetHashCode());
            return hash;
        }

        /// <summary>The kind and every value, for a log.</summary>
        /// <returns>For example <c>alarm commtype=1 connect=1 ip=192.168.1.20 ...</c>.</returns>
        public override string ToString()
        {
            StringBuilder text = new StringBuilder(kind);
            for (int i = 0; i < names.Length; ++i)
                text.Append(' ').Append(names[i]).Append('=')
                    .Append(Convert.ToString(values[i], CultureInfo.InvariantCulture));
            return text.ToString();
        }
    }

    /// <summary>The link to the platform has come up (<see cref="PlatformClient.LinkUp"/>) or ended
    /// (<see cref="PlatformClient.LinkDown"/>).</summary>
    public sealed class LinkEventArgs : PlatformEventArgs
    {
        private static readonly string[] Names = { "up", "info", "reason" };

        /// <summary>Creates the data of a link event without a reason.</summary>
        /// <param name="isUp">True when the link has come up.</param>
        /// <param name="info">The library's text, for example 已经连接管理平台.</param>
        public LinkEventArgs(bool isUp, string info) : this(isUp, info, "")
        {
        }

        /// <summary>Creates the data of a link event.</summary>
        /// <param name="isUp">True when the link has come up.</param>
        /// <param name="info">The library's text, for example 已经连接管理平台.</param>
        /// <param name="reason">Why a link ended, in the library's words; empty for a link that came up.</param>
        public LinkEventArgs(bool isUp, string info, string reason)
            : base("system", Names, new object[] { isUp, info, reason ?? "" })
        {
        }

        /// <summary>Why the link ended, in the library's words ("disconnect", "closed by the platform",
        /// "silence limit", ...); empty for a link that came up, and with the SDK4200Client library, which does
        /// not say.</summary>
        public string Reason { get { return (string)Value(2); } }

        /// <summary>True when the link has come up, false when it has ended.</summary>
        public bool IsUp { get { return (bool)Value(0); } }

        /// <summary>The library's text: 已经连接管理平台 (connected) or 已经断开管理平台 (disconnected).</summary>
        public string Info { get { return (string)Value(1); } }
    }

    /// <summary>A connect that the library made on its own (automatic reconnect) failed
    /// (<see cref="PlatformClient.ConnectFailed"/>); it tries again later.</summary>
    public sealed class ConnectFailedEventArgs : PlatformEventArgs
    {
        private static readonly string[] Names = { "reason" };

        /// <summary>Creates the data of a failed connect.</summary>
        /// <param name="reason">Why it failed, in the library's words.</param>
        public ConnectFailedEventArgs(string reason) : base("connectfailed", Names, new object[] { reason ?? "" })
        {
        }

        /// <summary>Why it failed, in the library's words ("refused", "timed out", ...).</summary>
        public string Reason { get { return (string)Value(0); } }
    }

    /// <summary>The data of an event that answers a request: the request's id, as its method returned it. The id
    /// takes no part in comparisons.</summary>
    public abstract class AnswerEventArgs : PlatformEventArgs
    {
        internal AnswerEventArgs(string kind, string[] names, object[] values) : base(kind, names, values)
        {
        }

        /// <summary>The id the request's method returned; 0 when it is not known (the SDK4200Client
        /// library).</summary>
        public long RequestId { get; internal set; }
    }

    /// <summary>The platform could not carry out a place, remove or bypass request and sent its type back;
    /// <see cref="AnswerEventArgs.RequestId"/> says which request it was (the latest of its type sent within 2 s
    /// before).</summary>
    public sealed class RequestRefusedEventArgs : AnswerEventArgs
    {
        private static readonly string[] Names = { "info" };

        /// <summary>Creates the data of a refusal.</summary>
        /// <param name="info">The library's text, 未知错误消息.</param>
        public RequestRefusedEventArgs(string info) : base("refused", Names, new object[] { info })
        {
        }

        /// <summary>The library's text: 未知错误消息 (unknown error message).</summary>
        public string Info { get { return (string)Value(0); } }
    }

    /// <summary>One alarm entry, with what the library's CID dictionary says of its code.</summary>
    public sealed class AlarmEventArgs : PlatformEventArgs
    {
        private static readonly string[] Names =
        {
            "commtype", "connect", "ip", "port", "eventflag", "eventtriger", "cidcode", "cidlevel", "cidtype",
            "cidmemo", "partcode", "guardcode",
        };

        /// <summary>Creates the data of an alarm entry.</summary>
        /// <param name="commType">The machine's communication type.</param>
        /// <param name="connect">The connection value the platform reports.</param>
        /// <param name="ip">The alarm machine's address.</param>
        /// <param name="port">The alarm machine's port.</param>
        /// <param name="eventFlag">0 or 1, from the entry's event kind.</param>
        /// <param name="eventTrigger">0 or 1, from the entry's event kind and code.</param>
        /// <param name="cidCode">The CID code, three hexadecimal digits.</param>
        /// <param name="cidLevel">The code's level from the dictionary.</param>
        /// <param name="cidType">The code's type from the dictionary.</param>
        /// <param name="cidMemo">The code's description from the dictionary.</param>
        /// <param name="partCode">The area (partition), 0 to 255.</param>
        /// <param name="guardCode">The zone, or the user of an arm or disarm, 0 to 255.</param>
        public AlarmEventArgs(int commType, int connect, string ip, int port, int eventFlag, int eventTrigger,
            string cidCode, int cidLevel, string cidType, string cidMemo, int partCode, int guardCode)
            : base("alarm", Names, new object[]
            {
                commType, connect, ip, port, eventFlag, eventTrigger, cidCode, cidLevel, cidType, cidMemo, partCode,
                guardCode,
            })
        {
        }

        /// <summary>The machine's communication type, as the platform reports it.</summary>
        public int CommType { get { return (int)Value(0); } }

        /// <summary>The connection value, as the platform reports it.</summary>
        public int Connect { get { return (int)Value(1); } }

        /// <summary>The alarm machine's address.</summary>
        public string Ip { get { return (string)Value(2); } }

        /// <summary>The alarm machine's port.</summary>
        public int Port { get { return (int)Value(3); } }

        /// <summary>0 for event kinds 1 and 3, 1 for kinds 2 and 4, 0 for any other kind.</summary>
        public int EventFlag { get { return (int)Value(4); } }

        /// <summary>0 or 1, from the event kind and the code (the message's <c>eventtriger</c>).</summary>
        public int EventTrigger { get { return (int)Value(5); } }

        /// <summary>The entry's CID code, three upper-case hexadecimal digits.</summary>
        public string CidCode { get { return (string)Value(6); } }

        /// <summary>The code's level from the dictionary; 0 for a code the dictionary lacks.</summary>
        public int CidLevel { get { return (int)Value(7); } }

        /// <summary>The code's type from the dictionary; empty for a code the dictionary lacks.</summary>
        public string CidType { get { return (string)Value(8); } }

        /// <summary>The code's description from the dictionary; empty for a code the dictionary lacks.</summary>
        public string CidMemo { get { return (string)Value(9); } }

        /// <summary>The entry's area (partition), 0 to 255.</summary>
        public int PartCode { get { return (int)Value(10); } }

        /// <summary>The entry's zone, or the user of an arm or disarm, 0 to 255.</summary>
        public int GuardCode { get { return (int)Value(11); } }
    }

    /// <summary>An alarm machine's status.</summary>
    public sealed class MachineStatusEventArgs : PlatformEventArgs
    {
        private static readonly string[] Names = { "commtype", "connect", "ip", "port", "status" };

        /// <summary>Creates the data of a machine status.</summary>
        /// <param name="commType">The machine's communication type.</param>
        /// <param name="connect">The connection value the platform reports.</param>
        /// <param name="ip">The machine's address.</param>
        /// <param name="port">The machine's port.</param>
        /// <param name="status">The machine's status.</param>
        public MachineStatusEventArgs(int commType, int connect, string ip, int port, int status)
            : base("machine", Names, new object[] { commType, connect, ip, port, status })
        {
        }

        /// <summary>The machine's communication type, as the platform reports it.</summary>
        public int CommType { get { return (int)Value(0); } }

        /// <summary>The connection value, as the platform reports it.</summary>
        public int Connect { get { return (int)Value(1); } }

        /// <summary>The machine's address.</summary>
        public string Ip { get { return (string)Value(2); } }

        /// <summary>The machine's port.</summary>
        public int Port { get { return (int)Value(3); } }

        /// <summary>The machine's status as the platform reports it (the simulator: 1 online, 0 offline).</summary>
        public int Status { get { return (int)Value(4); } }
    }

    /// <summary>One entry of the library's CID dictionary, from <see cref="PlatformClient.QueryCidDictionary"/>.</summary>
    public sealed class CidInfoEventArgs : PlatformEventArgs
    {
        private static readonly string[] Names = { "cidcode", "cidlevel", "cidtype", "cidmemo" };

        /// <summary>Creates the data of a dictionary entry.</summary>
        /// <param name="cidCode">The code.</param>
        /// <param name="cidLevel">Its level.</param>
        /// <param name="cidType">Its type.</param>
        /// <param name="cidMemo">Its description.</param>
        public CidInfoEventArgs(string cidCode, int cidLevel, string cidType, string cidMemo)
            : base("cidinfo", Names, new object[] { cidCode, cidLevel, cidType, cidMemo })
        {
        }

        /// <summary>The code, at most 8 characters.</summary>
        public string CidCode { get { return (string)Value(0); } }

        /// <summary>Its level.</summary>
        public int CidLevel { get { return (int)Value(1); } }

        /// <summary>Its type.</summary>
        public string CidType { get { return (string)Value(2); } }

        /// <summary>Its description.</summary>
        public string CidMemo { get { return (string)Value(3); } }
    }

    /// <summary>The platform's answer to <see cref="PlatformClient.RequestMachineList"/>: its own text, decoded
    /// from GBK. The platform defines what it holds.</summary>
    public sealed class MachineListEventArgs : AnswerEventArgs
    {
        private static readonly string[] Names = { "text" };

        /// <summary>Creates the data of a machine list answer.</summary>
        /// <param name="text">The answer's text.</param>
        public MachineListEventArgs(string text) : base("machinelist", Names, new object[] { text })
        {
        }

        /// <summary>The answer's text, exactly as the platform composed it (NUL characters included).</summary>
        public string Text { get { return (string)Value(0); } }
    }

    /// <summary>The platform's answer to <see cref="PlatformClient.RequestAreaInfo"/>: its own text, decoded from
    /// GBK. The platform defines what it holds.</summary>
    public sealed class AreaInfoEventArgs : AnswerEventArgs
    {
        private static readonly string[] Names = { "text" };

        /// <summary>Creates the data of an area information answer.</summary>
        /// <param name="text">The answer's text.</param>
        public AreaInfoEventArgs(string text) : base("areainfo", Names, new object[] { text })
        {
        }

        /// <summary>The answer's text, exactly as the platform composed it (NUL characters included).</summary>
        public string Text { get { return (string)Value(0); } }
    }

    /// <summary>The data of <see cref="PlatformClient.HandlerError"/>: which event a handler failed on, and how.</summary>
    public sealed class HandlerErrorEventArgs : EventArgs
    {
        internal HandlerErrorEventArgs(PlatformEventArgs platformEvent, Exception error)
        {
            Event = platformEvent;
            Error = error;
        }

        /// <summary>The event the handler was given.</summary>
        public PlatformEventArgs Event { get; private set; }

        /// <summary>What the handler threw.</summary>
        public Exception Error { get; private set; }
    }
}
