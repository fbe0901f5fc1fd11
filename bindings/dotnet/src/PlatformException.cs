using System;

namespace SDK4200Client.Net
{
    /// <summary>Why a request of <see cref="PlatformClient"/> did not go out.</summary>
    public enum PlatformError
    {
        /// <summary>There is no link to the platform: nothing was sent and nothing was queued.</summary>
        LinkDown,

        /// <summary><see cref="PlatformClient.Connect"/> is refused while a link is up; disconnect first.</summary>
        AlreadyConnected,

        /// <summary>No link at the address: refused, nothing answering within the time given, no such host
        /// (<see cref="PlatformException.LibraryReason"/> says which).</summary>
        ConnectFailed,

        /// <summary>The library refused the call or reported an outcome this wrapper does not know.</summary>
        Refused,
    }

    /// <summary>A request that the library did not carry out, with the reason.</summary>
    public sealed class PlatformException : Exception
    {
        /// <summary>Creates the exception for <paramref name="error"/> with a sentence that says what happened.</summary>
        /// <param name="error">The reason.</param>
        /// <param name="message">What happened, for a person.</param>
        public PlatformException(PlatformError error, string message) : this(error, message, "")
        {
        }

        /// <summary>Creates the exception for <paramref name="error"/> with the library's own words for it.</summary>
        /// <param name="error">The reason.</param>
        /// <param name="message">What happened, for a person.</param>
        /// <param name="libraryReason">The library's words ("connection refused", "timed out", ...).</param>
        public PlatformException(PlatformError error, string message, string libraryReason) : base(message)
        {
            Error = error;
            LibraryReason = libraryReason ?? "";
        }

        /// <summary>The reason.</summary>
        public PlatformError Error { get; private set; }

        /// <summary>The library's words for what happened: why a connect failed ("connection refused", "timed
        /// out", ...); empty where the library does not say (the SDK4200Client library).</summary>
        public string LibraryReason { get; private set; }
    }
}
