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

        private static int Main(string[] args)
        {
            if (args.Length == 2 && args[0] == "--child-without-dispose")
                return FaultTests.ChildWithoutDispose(int.Parse(args[1]));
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
