/*
 * SDK4200Client: client library for the alarm management platform.
 *
 * A host registers one callback with vexa_pax4200_client_init, connects
 * with vexa_pax4200_client_connect and from then on receives every piece
 * of news as one text (JSON or XML, see vexa_pax4200_client_set_export_type)
 * through that callback. All functions return a signed 32-bit int, named
 * below (SDK4200_DONE, SDK4200_REFUSED, ...); each export says what its
 * results mean.
 *
 * Rules that bite:
 *  - The text handed to the callback is valid only during the call; copy it
 *    to keep it. Fixed Chinese texts are GBK bytes; platform texts are passed
 *    through byte for byte, escaped only where JSON or XML needs it.
 *  - The callback runs on the library's threads (and on the caller's thread
 *    for the connected message and the dictionary listing). Deliveries never
 *    overlap. The callback may call any function of this library, including
 *    disconnect and uninit.
 *  - Every function may be called from several threads at once.
 *  - Exports use the C calling convention; on 32-bit Windows the callback is
 *    __stdcall. A garbage-collected host (C#, Python) keeps its callback
 *    object alive for as long as the library is initialised.
 * The messages are listed in docs/messages.md, the use from C, C++, C# and
 * Python in docs/integration.md.
 */
#ifndef SDK4200CLIENT_H
#define SDK4200CLIENT_H

#define SDK4200CLIENT_VERSION_MAJOR 1
#define SDK4200CLIENT_VERSION_MINOR 0
#define SDK4200CLIENT_VERSION_PATCH 0
#define SDK4200CLIENT_VERSION_STRING "1.0.0"

#if defined(_WIN32)
#define SDK4200_CDECL __cdecl
#define SDK4200_STDCALL __stdcall
/* The DLL exports its functions through a .def file, under undecorated names. */
#define SDK4200_API
#else
#define SDK4200_CDECL
#define SDK4200_STDCALL
#define SDK4200_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results that a host compares against. Every export returns a signed
 * 32-bit int. */
#define SDK4200_DONE 1
/* Not initialised, already initialised, or an argument out of range. */
#define SDK4200_REFUSED 0
/* An operate request handed whole to the socket: the size of its record. */
#define SDK4200_OPERATE_SENT 1516
/* An operate request with the link down: nothing sent, nothing queued. */
#define SDK4200_LINK_DOWN (-1)

/* The message forms of vexa_pax4200_client_set_export_type. */
#define SDK4200_EXPORT_JSON 1
#define SDK4200_EXPORT_XML 2

/* Receives one message: its address and its length in bytes, not counting
 * the NUL byte that follows it. The bytes are GBK and valid only until the
 * callback returns. Must not throw or longjmp out, and should return
 * quickly: the next message waits for it. */
typedef void(SDK4200_STDCALL* MessageCallback)(const char* text, int length);

/* Registers callback (null: messages are dropped) and starts the library's
 * supervisor thread (heartbeats, the silence check, reconnection).
 * autoReconnect non-zero: a lost or silent link is connected again to the
 * last address, 18 to 21 s after the last packet.
 * SDK4200_DONE; SDK4200_REFUSED when already initialised (also from inside
 * the callback), or when its buffer or thread cannot be had. */
SDK4200_API int SDK4200_CDECL vexa_pax4200_client_init(MessageCallback callback, int autoReconnect);

/* Closes the link, ends the background thread, forgets the callback.
 * No message reaches the host after it returns; from then on the callback
 * may be released. From inside the callback it does not wait for the
 * thread it runs on. Call it before unloading the library: a callback that
 * is still running on a library thread when it returns (one that outlasted
 * its waits of about 2 s) keeps the library loaded for the rest of the
 * process, so that unloading never removes code that thread returns to.
 * SDK4200_DONE; SDK4200_REFUSED when not initialised. */
SDK4200_API int SDK4200_CDECL vexa_pax4200_client_uninit(void);

/* Connects to the platform at ip (dotted IPv4, at most 24 characters) and
 * the low 16 bits of port, waiting up to timeout seconds. On success the
 * "system" status 1 message is delivered on the calling thread before this
 * returns. The address is kept for automatic reconnection even when the
 * attempt fails.
 * SDK4200_DONE when the link is up; SDK4200_REFUSED otherwise (not
 * initialised, already connected, a bad address text, refused, nothing
 * answering in time). */
SDK4200_API int SDK4200_CDECL vexa_pax4200_client_connect(const char* ip, int port, int timeout);

/* Closes the link; the "system" status 0 message is delivered before it
 * returns. Nothing of the link reaches the host after it returns: when a
 * callback on another thread keeps the host busy for more than about 2 s,
 * it returns without that message, and the end goes unreported.
 * From inside the callback it does not wait for the thread it runs on.
 * SDK4200_DONE, also when the link was already down; SDK4200_REFUSED when
 * not initialised. */
SDK4200_API int SDK4200_CDECL vexa_pax4200_client_disconnect(void);

/* Operate requests addressed to an alarm machine. The arguments go to the
 * platform unchecked, as five parameter words (docs/protocol.md lists which
 * word each takes); their names say what the platform reads them as. They
 * return once the request is handed to the socket, without waiting for an
 * answer; a platform that cannot carry one out sends its type back,
 * delivered as the "system" status -1 message.
 * Each returns SDK4200_OPERATE_SENT when sent; SDK4200_LINK_DOWN when the
 * link is down (nothing sent, nothing queued); SDK4200_REFUSED when not
 * initialised. A send that fails on the socket returns SDK4200_LINK_DOWN
 * or SDK4200_REFUSED. Success is SDK4200_OPERATE_SENT and nothing else. */

/* Arms (places) area of machine, on behalf of user. */
SDK4200_API int SDK4200_CDECL vexa_pax4200_client_operate_place(int machine, int area, int user);
/* Disarms (removes) area of machine, on behalf of user. */
SDK4200_API int SDK4200_CDECL vexa_pax4200_client_operate_remove(int machine, int area, int user);
/* Bypasses zone of machine (on non-zero), or restores it (on 0). */
SDK4200_API int SDK4200_CDECL vexa_pax4200_client_operate_bypass(int machine, int zone, int on);
/* Arms area of a gx204 machine, on behalf of user. */
SDK4200_API int SDK4200_CDECL vexa_pax4200_client_operate_place_gx204(int machine, int area, int user);
/* Bypasses zone in area of a gx204 machine (on non-zero), or restores it. */
SDK4200_API int SDK4200_CDECL vexa_pax4200_client_operate_bypass_gx204(int machine, int area, int zone,
                                                                       int on);

/* Asks the platform for its machine list; the answer arrives later through
 * the callback, on the library's output thread, as one text exactly as the
 * platform composed it.
 * SDK4200_DONE whatever the send did (also with the link down);
 * SDK4200_REFUSED when not initialised. */
SDK4200_API int SDK4200_CDECL vexa_pax4200_client_get_machinelist(void);

/* Asks for the area information of machine; the answer arrives like the
 * machine list's.
 * SDK4200_DONE whatever the send did; SDK4200_REFUSED when not initialised. */
SDK4200_API int SDK4200_CDECL vexa_pax4200_client_get_machine_areainfo(int machine);

/* Chooses the message form, SDK4200_EXPORT_JSON or SDK4200_EXPORT_XML, and
 * tells the platform. The next message formatted on any thread takes it.
 * Holds across connections and across uninit and init; set while the link
 * is down, it applies from the next connect on.
 * SDK4200_DONE; SDK4200_REFUSED for any other value or when not
 * initialised. */
SDK4200_API int SDK4200_CDECL vexa_pax4200_client_set_export_type(int exportType);

/* Delivers one "cidinfo" message per dictionary entry, in key order, on the
 * calling thread before it returns (nested inside the current delivery when
 * called from the callback). The dictionary is what the platform has sent
 * and survives reconnects.
 * SDK4200_DONE, also for an empty dictionary; SDK4200_REFUSED when the link
 * is down. */
SDK4200_API int SDK4200_CDECL vexa_pax4200_client_query_cidinfo(void);

#ifdef __cplusplus
}
#endif

#endif /* SDK4200CLIENT_H */
