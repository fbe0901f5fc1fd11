// The message reader on texts the simulator does not make: every escape
// JSON and XML have, and texts that are not one of the library's messages.
using System;
using System.Collections.Generic;

namespace SDK4200Client.Net.Tests
{
    internal static class ReaderTests
    {
        internal static IEnumerable<KeyValuePair<string, Action>> All()
        {
            yield return TestRunner.Test("escaped_platform_texts_read_as_they_were_sent", EscapedAndRaw);
            yield return TestRunner.Test("texts_that_are_no_library_message_are_answers", NotLibraryMessages);
        }

        private const string Prolog = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

        private static string JsonCid(string memo)
        {
            return "{\"message\":\"cidinfo\",\"cidcode\":\"570\",\"cidlevel\":4,\"cidtype\":\"旁路\",\"cidmemo\":\"" +
                   memo + "\"}";
        }

        private static string XmlCid(string memo)
        {
            return Prolog + "<Response><message>cidinfo</message><cidcode>570</cidcode><cidlevel>4</cidlevel>" +
                   "<cidtype>旁路</cidtype><cidmemo>" + memo + "</cidmemo></Response>";
        }

        private static void EscapedAndRaw()
        {
            const string Memo = "门\"磁\\<&>喆\r";
            var table = new[]
            {
                new KeyValuePair<string, string>("JSON", JsonCid("门\\\"磁\\\\<&>\\u5586\\r")),
                new KeyValuePair<string, string>("XML", XmlCid("门\"磁\\&lt;&amp;&gt;喆&#13;")),
                new KeyValuePair<string, string>("XML, numeric references",
                    XmlCid("门&#34;磁\\&#60;&#38;&#62;&#x5586;&#13;")),
                new KeyValuePair<string, string>("JSON, a key more and in another order",
                    "{\"message\":\"cidinfo\",\"cidmemo\":\"门\\\"磁\\\\<&>喆\\r\",\"more\":[1],\"cidtype\":\"旁路\"," +
                    "\"cidlevel\":4,\"cidcode\":\"570\"}"),
            };
            var expected = new CidInfoEventArgs("570", 4, "旁路", Memo);
            foreach (var row in table)
                Check.Equal<PlatformEventArgs>(expected, MessageReader.Read(row.Value), row.Key);

            // Every key of an alarm in its place; a number that is none makes it no alarm.
            string alarm = "{\"message\":\"alarm\",\"commtype\":1,\"connect\":1,\"ip\":\"1.2.3.4\",\"port\":7000," +
                           "\"eventflag\":1,\"eventtriger\":0,\"cidcode\":\"401\",\"cidlevel\":4,\"cidtype\":\"a\"," +
                           "\"cidmemo\":\"b\",\"partcode\":2,\"guardcode\":7}";
            Check.Equal<PlatformEventArgs>(
                new AlarmEventArgs(1, 1, "1.2.3.4", 7000, 1, 0, "401", 4, "a", "b", 2, 7), MessageReader.Read(alarm),
                "an alarm");
            Check.Equal(null, MessageReader.Read(alarm.Replace("\"partcode\":2", "\"partcode\":x")), "a bad number");
        }

        private static void NotLibraryMessages()
        {
            foreach (string text in new[]
            {
                "{\"message\":\"machinelist\",\"count\":0,\"machines\":[]}",
                "{\"message\":\"cidinfo\",\"cidcode\":\"570\"}",
                JsonCid("a \" unescaped"),
                XmlCid("a < unescaped"),
                JsonCid("x").Replace("\"cidlevel\":4", "\"cidlevel\":\"4\"x"),
                JsonCid("x").Replace("\"cidcode\":\"570\",", ""),
                "{\"message\":\"system\",\"status\":2,\"info\":\"x\"}",
                XmlCid("x").Replace("</Response>", ""),
                "",
                "plain text\0with a NUL",
            })
                Check.Equal(null, MessageReader.Read(text), "not a library message: " + text);
            Check.True(MessageReader.Names(Prolog + "<Response><message>areainfo</message></Response>", "areainfo"),
                "an XML answer names itself");
            Check.True(!MessageReader.Names("{\"id\":3}", "areainfo"), "an answer without a name");
        }
    }
}
