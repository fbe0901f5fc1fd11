// The wrapper's tests, as a console program under Mono against the Linux
// library and the simulator:
//   mono SDK4200Client.Net.Tests.exe SIMULATOR DATA_FILE [TEST...]
// The library must be on the library path (LD_LIBRARY_PATH). Exit status 0
// when every test passed.
using System;
using System.Collections.Generic;
using System.Diagnostics;

namespace SDK4200Client.Net.Tests
{
    internal static class TestRunner
    {
        internal static string SimulatorProgram;
        internal static string DataFile;

        internal static Simulator StartSimulator(string options = "")
        {
            return new Simulator(SimulatorProgram, DataFile, options);
        }

        internal static KeyValuePair<string, Action> Test(string name, Action body)
        {
            return new KeyValuePair<string, Action>(name, body);
        }

        // C assertions that the wrapper reads sdk4200_event where a C compiler
        // for pointers of that size lays its fields out (scripts/test-dotnet.sh
        // compiles them for 64-bit Linux and 32-bit Windows); for the running
        // process, the options structure too.
        private static int LayoutAsserts(int pointer)
        {
            string[] fields = { "kind", "request_id", "reason", "text_utf8_length", "text_utf8" };
            int[] offsets = InstanceMethods.EventOffsets(pointer);
            Console.WriteLine("#include <stddef.h>\n#include \"sdk4200.h\"");
            for (int i = 0; i < fields.Length; ++i)
                Console.WriteLine("_Static_assert(offsetof(sdk4200_event, " + fields[i] + ") == " + offsets[i] + ", \"" +
                    fields[i] + "\");");
            if (pointer != IntPtr.Size)
                return 0;
            string[] options = { "Size", "AutoReconnect", "Form", "Name", "LogDir", "LogFn", "LogContext", "OnEvent",
                "EventContext", "QueueLimit" };
            string[] names = { "size", "auto_reconnect", "form", "name", "log_dir", "log_fn", "log_context",
                "on_event", "event_context", "queue_limit" };
            for (int i = 0; i < options.Length; ++i)
                Console.WriteLine("_Static_assert(offsetof(sdk4200_options, " + names[i] + ") == " +
                    System.Runtime.InteropServices.Marshal.OffsetOf(typeof(InstanceMethods.Options), options[i]) +
                    ", \"" + names[i] + "\");");
            Console.WriteLine("_Static_assert(sizeof(sdk4200_options) == " +
                System.Runtime.InteropServices.Marshal.SizeOf(typeof(InstanceMethods.Options)) + ", \"size\");");
            return 0;
        }

        private static int Main(string[] args)
        {
            if (args.Length == 2 && args[0] == "--child-without-dispose")
                return FaultTests.ChildWithoutDispose(int.Parse(args[1]));
            if (args.Length == 2 && args[0] == "--layout-asserts")
                return LayoutAsserts(int.Parse(args[1]));
            if (args.Length < 2)
            {
                Console.Error.WriteLine("usage: SDK4200Client.Net.Tests.exe SIMULATOR DATA_FILE [TEST...]");
                return 2;
            }
            SimulatorProgram = args[0];
            DataFile = args[1];
            var tests = new List<KeyValuePair<string, Action>>();
            tests.AddRange(ReaderTests.All());
            tests.AddRange(EventTests.All());
            tests.AddRange(RuleTests.All());
            tests.AddRange(LifetimeTests.All());
            tests.AddRange(FaultTests.All());
            tests.AddRange(InstanceTests.All());
            var chosen = new HashSet<string>(args);
            int failed = 0;
            int ran = 0;
            foreach (var test in tests)
            {
                if (args.Length > 2 && !chosen.Contains(test.Key))
                    continue;
                ++ran;
                Stopwatch watch = Stopwatch.StartNew();
                try
                {
                    test.Value();
                    Console.WriteLine("ok   " + test.Key + " (" + watch.ElapsedMilliseconds + " ms)");
                }
                catch (Exception e)
                {
                    ++failed;
                    Console.WriteLine("FAIL " + test.Key + " (" + watch.ElapsedMilliseconds + " ms): " + e);
                }
            }
            Console.WriteLine(ran - failed + " of " + ran + " tests passed");
            return failed == 0 && ran > 0 ? 0 : 1;
        }
    }
}
