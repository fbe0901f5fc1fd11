using System;
using System.Collections.Generic;
using System.Threading;

namespace SDK4200Client.Net.Tests
{
    internal sealed class CheckFailed : Exception
    {
        internal CheckFailed(string message) : base(message)
        {
        }
    }

    internal static class Check
    {
        internal static void True(bool condition, string what)
        {
            if (!condition)
                throw new CheckFailed(what);
        }

        internal static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new CheckFailed(what + ": expected <" + expected + ">, got <" + actual + ">");
        }

        internal static void Sequence<T>(IList<T> expected, IList<T> actual, string what)
        {
            for (int i = 0; i < Math.Min(expected.Count, actual.Count); ++i)
                Equal(expected[i], actual[i], what + " [" + i + "]");
            Equal(expected.Count, actual.Count, what + ": how many");
        }

        internal static TException Throws<TException>(Action action, string what) where TException : Exception
        {
            try
            {
                action();
            }
            catch (TException e)
            {
                return e;
            }
            catch (Exception e)
            {
                throw new CheckFailed(what + ": expected " + typeof(TException).Name + ", got " + e);
            }
            throw new CheckFailed(what + ": expected " + typeof(TException).Name + ", nothing was thrown");
        }

        internal static void PlatformError(PlatformError error, Action action, string what)
        {
            Equal(error, Throws<PlatformException>(action, what).Error, what);
        }

        // Waits, up to the bound, until the condition holds.
        internal static void Eventually(Func<bool> condition, int timeoutMs, string what)
        {
            int deadline = Environment.TickCount + timeoutMs;
            while (!condition())
            {
                if (Environment.TickCount - deadline > 0)
                    throw new CheckFailed("timed out after " + timeoutMs + " ms: " + what);
                Thread.Sleep(5);
            }
        }
    }
}
