using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Text;

namespace SDK4200Client.Net.Tests
{
    // One sdk4200-sim process on 127.0.0.1 with a port of its own, and what
    // it logs of the requests it receives.
    internal sealed class Simulator : IDisposable
    {
        private readonly Process process;
        private readonly List<string> log = new List<string>();

        internal Simulator(string program, string dataFile, string options)
        {
            ProcessStartInfo start = new ProcessStartInfo(program,
                "--port 0 --duration 300 --no-heartbeat-log --alarm-interval 0 --status-interval 0 --data \"" +
                dataFile + "\" " + options);
            start.UseShellExecute = false;
            start.RedirectStandardOutput = true;
            start.RedirectStandardError = true;
            start.StandardErrorEncoding = Encoding.UTF8;
            process = Process.Start(start);
            process.ErrorDataReceived += (sender, e) =>
            {
                if (e.Data == null)
                    return;
                lock (log)
                    log.Add(e.Data);
            };
            process.BeginErrorReadLine();
            // The first line names the port; the read ends when the process does.
            string first = process.StandardOutput.ReadLine() ?? "";
            const string Prefix = "sdk4200-sim listening on 127.0.0.1:";
            if (!first.StartsWith(Prefix, StringComparison.Ordinal))
            {
                Dispose();
                throw new CheckFailed("the simulator did not start: \"" + first + "\" " + Log());
            }
            Port = int.Parse(first.Substring(Prefix.Length));
        }

        internal int Port { get; private set; }

        internal string Log()
        {
            lock (log)
                return string.Join("\n", log);
        }

        // Waits, bounded, for a log line that holds the text.
        internal void Expect(string text)
        {
            Check.Eventually(() =>
            {
                lock (log)
                    return log.Exists(line => line.Contains(text));
            }, 5000, "the simulator to log \"" + text + "\"; it logged:\n" + Log());
        }

        public void Dispose()
        {
            try
            {
                if (!process.HasExited)
                    process.Kill();
                process.WaitForExit(5000);
            }
            catch (InvalidOperationException)
            {
            }
            process.Dispose();
        }
    }
}
