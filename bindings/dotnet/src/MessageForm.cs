namespace SDK4200Client.Net
{
    /// <summary>The form in which the library writes its messages and asks the platform to write its answers.</summary>
    public enum MessageForm
    {
        /// <summary>JSON texts, the library's default.</summary>
        Json = 1,

        /// <summary>XML texts.</summary>
        Xml = 2,
    }
}
