// Reads the library's four message kinds (system, alarm, machine, cidinfo)
// in either form into event arguments. Their keys come in a fixed order, so
// each value is cut at the next key's marker: a platform text that holds a
// quote or an angle bracket, escaped or not, still reads whole. Escapes that
// JSON or XML define are undone; anything else stays as it is.
using System;
using System.Globalization;
using System.Text;

namespace SDK4200Client.Net
{
    internal static class MessageReader
    {
        private const string XmlProlog = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

        // Key order per kind; a name ending in '$' is a text, the others numbers.
        private static readonly string[] SystemKeys = { "status", "info$" };
        private static readonly string[] AlarmKeys =
        {
            "commtype", "connect", "ip$", "port", "eventflag", "eventtriger", "cidcode$", "cidlevel", "cidtype$",
            "cidmemo$", "partcode", "guardcode",
        };
        private static readonly string[] MachineKeys = { "commtype", "connect", "ip$", "port", "status" };
        private static readonly string[] CidKeys = { "cidcode$", "cidlevel", "cidtype$", "cidmemo$" };

        private static readonly byte[][] LinkPrefixes =
        {
            Encoding.ASCII.GetBytes("{\"message\":\"system\",\"status\":0,"),
            Encoding.ASCII.GetBytes("{\"message\":\"system\",\"status\":1,"),
            Encoding.ASCII.GetBytes(XmlProlog + "<Response><message>system</message><status>0</status>"),
            Encoding.ASCII.GetBytes(XmlProlog + "<Response><message>system</message><status>1</status>"),
        };

        // Whether the bytes are the link-up or link-down message: read on the
        // library's thread, so that the link's state is known before the
        // call that brought it returns.
        internal static bool IsLinkMessage(byte[] bytes, out bool up)
        {
            for (int i = 0; i < LinkPrefixes.Length; ++i)
            {
                byte[] prefix = LinkPrefixes[i];
                if (bytes.Length < prefix.Length)
                    continue;
                int k = 0;
                while (k < prefix.Length && bytes[k] == prefix[k])
                    ++k;
                if (k == prefix.Length)
                {
                    up = i % 2 == 1;
                    return true;
                }
            }
            up = false;
            return false;
        }

        // The event for one of the library's messages, or null for any other
        // text (an answer of the platform).
        internal static PlatformEventArgs Read(string text)
        {
            bool xml = text.StartsWith(XmlProlog, StringComparison.Ordinal);
            string kind = Kind(text, xml);
            string[] keys;
            switch (kind)
            {
                case "system": keys = SystemKeys; break;
                case "alarm": keys = AlarmKeys; break;
                case "machine": keys = MachineKeys; break;
                case "cidinfo": keys = CidKeys; break;
                default: return null;
            }
            object[] v = Values(text, xml, kind, keys);
            if (v == null)
                return null;
            switch (kind)
            {
                case "system":
                    switch ((int)v[0])
                    {
                        case 1: return new LinkEventArgs(true, (string)v[1]);
                        case 0: return new LinkEventArgs(false, (string)v[1]);
                        case -1: return new RequestRefusedEventArgs((string)v[1]);
                        default: return null;
                    }
                case "alarm":
                    return new AlarmEventArgs((int)v[0], (int)v[1], (string)v[2], (int)v[3], (int)v[4], (int)v[5],
                        (string)v[6], (int)v[7], (string)v[8], (string)v[9], (int)v[10], (int)v[11]);
                case "machine":
                    return new MachineStatusEventArgs((int)v[0], (int)v[1], (string)v[2], (int)v[3], (int)v[4]);
                default:
                    return new CidInfoEventArgs((string)v[0], (int)v[1], (string)v[2], (string)v[3]);
            }
        }

        // Whether an answer text names itself: the simulator's do, in either form.
        internal static bool Names(string text, string kind)
        {
            bool xml = text.StartsWith(XmlProlog, StringComparison.Ordinal);
            return Kind(text, xml) == kind;
        }

        private static string Kind(string text, bool xml)
        {
            string open = xml ? XmlProlog + "<Response><message>" : "{\"message\":\"";
            string close = xml ? "</message>" : "\"";
            if (!text.StartsWith(open, StringComparison.Ordinal))
                return null;
            int end = text.IndexOf(close, open.Length, StringComparison.Ordinal);
            return end < 0 ? null : text.Substring(open.Length, end - open.Length);
        }

        private static object[] Values(string text, bool xml, string kind, string[] keys)
        {
            int at = xml ? (XmlProlog + "<Response><message>" + kind + "</message>").Length
                         : ("{\"message\":\"" + kind + "\"").Length;
            string end = xml ? "</Response>" : "}";
            if (!text.EndsWith(end, StringComparison.Ordinal))
                return null;
            int last = text.Length - end.Length;
            object[] values = new object[keys.Length];
            for (int i = 0; i < keys.Length; ++i)
            {
                string key = keys[i].TrimEnd('$');
                bool isText = keys[i].EndsWith("$", StringComparison.Ordinal);
                string open = xml ? "<" + key + ">" : ",\"" + key + "\":" + (isText ? "\"" : "");
                if (string.CompareOrdinal(text, at, open, 0, open.Length) != 0)
                    return null;
                at += open.Length;
                // Where this value ends: at the next key, or at the end of the message.
                string close = xml ? "</" + key + ">" : (isText ? "\"" : "");
                string after = i + 1 < keys.Length
                    ? (xml ? "<" + keys[i + 1].TrimEnd('$') + ">" : ",\"" + keys[i + 1].TrimEnd('$') + "\":")
                    : null;
                int stop;
                if (after == null)
                {
                    stop = last - close.Length;
                    if (stop < at || string.CompareOrdinal(text, stop, close, 0, close.Length) != 0)
                        return null;
                }
                else
                {
                    stop = text.IndexOf(close + after, at, StringComparison.Ordinal);
                    if (stop < 0 || stop > last)
                        return null;
                }
                string raw = text.Substring(at, stop - at);
                at = stop + close.Length;
                if (isText)
                {
                    values[i] = xml ? XmlText(raw) : JsonText(raw);
                }
                else
                {
                    int number;
                    if (!int.TryParse(raw, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out number))
                        return null;
                    values[i] = number;
                }
            }
            return at == last ? values : null;
        }

        private static string JsonText(string raw)
        {
            if (raw.IndexOf('\\') < 0)
                return raw;
            StringBuilder s = new StringBuilder(raw.Length);
            for (int i = 0; i < raw.Length; ++i)
            {
                char c = raw[i];
                if (c != '\\' || i + 1 == raw.Length)
                {
                    s.Append(c);
                    continue;
                }
                char e = raw[i + 1];
                string simple = "\"\\/bfnrt";
                string meant = "\"\\/\b\f\n\r\t";
                int k = simple.IndexOf(e);
                int code;
                if (k >= 0)
                {
                    s.Append(meant[k]);
                    ++i;
                }
                else if (e == 'u' && i + 6 <= raw.Length &&
                         int.TryParse(raw.Substring(i + 2, 4), NumberStyles.AllowHexSpecifier,
                             CultureInfo.InvariantCulture, out code))
                {
                    s.Append((char)code);
                    i += 5;
                }
                else
                {
                    s.Append(c);
                }
            }
            return s.ToString();
        }

        private static string XmlText(string raw)
        {
            if (raw.IndexOf('&') < 0)
                return raw;
            StringBuilder s = new StringBuilder(raw.Length);
            for (int i = 0; i < raw.Length; ++i)
            {
                int semi = raw[i] == '&' ? raw.IndexOf(';', i + 1) : -1;
                string name = semi > i + 1 && semi - i <= 10 ? raw.Substring(i + 1, semi - i - 1) : null;
                string meant = name == null ? null : Entity(name);
                if (meant == null)
                {
                    s.Append(raw[i]);
                    continue;
                }
                s.Append(meant);
                i = semi;
            }
            return s.ToString();
        }

        private static string Entity(string name)
        {
            switch (name)
            {
                case "lt": return "<";
                case "gt": return ">";
                case "amp": return "&";
                case "quot": return "\"";
                case "apos": return "'";
            }
            if (name.Length < 2 || name[0] != '#')
                return null;
            bool hex = name[1] == 'x' || name[1] == 'X';
            int code;
            if (!int.TryParse(name.Substring(hex ? 2 : 1), hex ? NumberStyles.AllowHexSpecifier : NumberStyles.None,
                    CultureInfo.InvariantCulture, out code) || code < 0 || code > 0x10FFFF)
                return null;
            return char.ConvertFromUtf32(code >= 0xD800 && code <= 0xDFFF ? 0xFFFD : code);
        }
    }
}
