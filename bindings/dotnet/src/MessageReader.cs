// Reads the library's four message kinds (system, alarm, machine, cidinfo)
// in either form into event arguments, with the runtime's own XML and JSON
// readers: the library writes well-formed texts, escaping what the platform
// sends as each form needs. A text that is not one of the four, or not
// well-formed, is left to the caller (an answer of the platform).
using System;
using System.Collections.Generic;
using System.Globalization;
using System.IO;
using System.Runtime.Serialization.Json;
using System.Text;
using System.Xml;

namespace SDK4200Client.Net
{
    internal static class MessageReader
    {
        private const string XmlProlog = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

        // The keys of each kind; a name ending in '$' is a text, the others numbers.
        private static readonly string[] SystemKeys = { "status", "info$" };
        private static readonly string[] AlarmKeys =
        {
            "commtype", "connect", "ip$", "port", "eventflag", "eventtriger", "cidcode$", "cidlevel", "cidtype$",
            "cidmemo$", "partcode", "guardcode",
        };
        private static readonly string[] MachineKeys = { "commtype", "connect", "ip$", "port", "status" };
        private static readonly string[] CidKeys = { "cidcode$", "cidlevel", "cidtype$", "cidmemo$" };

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
            Dictionary<string, string> fields = xml ? XmlFields(text) : JsonFields(text);
            object[] v = fields == null ? null : Values(fields, keys);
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

        private static object[] Values(Dictionary<string, string> fields, string[] keys)
        {
            object[] values = new object[keys.Length];
            for (int i = 0; i < keys.Length; ++i)
            {
                bool isText = keys[i].EndsWith("$", StringComparison.Ordinal);
                string raw;
                if (!fields.TryGetValue(keys[i].TrimEnd('$'), out raw))
                    return null;
                int number;
                if (isText)
                    values[i] = raw;
                else if (int.TryParse(raw, NumberStyles.AllowLeadingSign, CultureInfo.InvariantCulture, out number))
                    values[i] = number;
                else
                    return null;
            }
            return values;
        }

        // <Response><key>value</key>...</Response>: each key's text. Read from
        // a string, the prolog's encoding does not apply.
        private static Dictionary<string, string> XmlFields(string text)
        {
            var settings = new XmlReaderSettings { DtdProcessing = DtdProcessing.Prohibit, XmlResolver = null };
            try
            {
                using (XmlReader reader = XmlReader.Create(new StringReader(text), settings))
                {
                    reader.MoveToContent();
                    return reader.Name == "Response" ? Children(reader) : null;
                }
            }
            catch (Exception)
            {
                // Not well-formed: not one of the library's messages.
                return null;
            }
        }

        // {"key":value,...}: the runtime's JSON reader shows each key as an
        // element of its own under the root.
        private static Dictionary<string, string> JsonFields(string text)
        {
            try
            {
                using (XmlDictionaryReader reader = JsonReaderWriterFactory.CreateJsonReader(
                           Encoding.UTF8.GetBytes(text), XmlDictionaryReaderQuotas.Max))
                {
                    reader.MoveToContent();
                    return reader.GetAttribute("type") == "object" ? Children(reader) : null;
                }
            }
            catch (Exception)
            {
                return null;
            }
        }

        // The text of each child of the element the reader is on; a JSON
        // value that is no text or number is passed over. Null when a key
        // comes twice or an XML child has children of its own.
        private static Dictionary<string, string> Children(XmlReader reader)
        {
            var fields = new Dictionary<string, string>();
            if (reader.IsEmptyElement)
                return fields;
            reader.ReadStartElement();
            while (reader.MoveToContent() == XmlNodeType.Element)
            {
                // The JSON reader names a key that is no XML name by an attribute.
                string name = reader.GetAttribute("item") ?? reader.LocalName;
                string type = reader.GetAttribute("type");
                if (type != null && type != "string" && type != "number")
                {
                    reader.Skip();
                    continue;
                }
                if (fields.ContainsKey(name))
                    return null;
                fields[name] = reader.ReadElementContentAsString();
            }
            return fields;
        }
    }
}
