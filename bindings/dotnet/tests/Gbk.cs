// GBK, code page 936: the encoding of the platform's texts on the wire,
// which the tests' own platform writes.
using System;
using System.Reflection;
using System.Text;

namespace SDK4200Client.Net.Tests
{
    internal static class Gbk
    {
        private static Encoding encoding;

        // The encoding; throws PlatformNotSupportedException, with what to
        // install, where the runtime has none.
        internal static Encoding Require()
        {
            Encoding e = encoding;
            if (e == null)
            {
                e = Load();
                encoding = e;
            }
            return e;
        }

        internal static string Decode(byte[] bytes, int count)
        {
            return Require().GetString(bytes, 0, count);
        }

        // .NET Framework and Mono (with its CJK encodings) know code page 936
        // as they are; .NET (Core) knows it once the code-pages provider is
        // registered. The provider is looked up by name so that one assembly
        // serves all of them without a reference to the provider's package.
        private static Encoding Load()
        {
            try
            {
                return Encoding.GetEncoding(936);
            }
            catch (NotSupportedException)
            {
            }
            catch (ArgumentException)
            {
            }
            Type provider = Type.GetType(
                "System.Text.CodePagesEncodingProvider, System.Text.Encoding.CodePages", false);
            PropertyInfo instance = provider == null ? null : provider.GetProperty("Instance");
            EncodingProvider value = instance == null ? null : instance.GetValue(null, null) as EncodingProvider;
            if (value == null)
                throw new PlatformNotSupportedException(
                    "GBK (code page 936) is not available: on .NET add the System.Text.Encoding.CodePages " +
                    "package, on Mono install its CJK encodings (I18N.CJK)");
            Encoding.RegisterProvider(value);
            return Encoding.GetEncoding(936);
        }
    }
}
