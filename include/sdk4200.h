/*
 * sdk4200: the instance interface of the client library for the alarm
 * management platform (libsdk4200.so; sdk4200.dll on Windows).
 *
 * Where SDK4200Client.h drives one connection per process through thirteen
 * functions and one callback, this interface opens any number of clients,
 * each with its own link, threads and locks, and hands over its news as
 * events: a kind, the reason of a link-down or of a failed connect, the
 * request an event answers, and the text both as the library's GBK bytes and
 * as UTF-8. Events come either through a callback (as in SDK4200Client.h) or
 * by pulling them in batches from a thread of the host's own
 * (sdk4200_next_events).
 *
 * Rules that bite:
 *  - Every function may be called from several threads at once, on one
 *    client or on several. A callback may call any function of its own
 *    client except sdk4200_close, and any function of another client.
 *  - A text (and a reason) handed to a callback is valid during the call;
 *    one returned by sdk4200_next_events until the next sdk4200_next_events
 *    or sdk4200_close of that client. Copy it to keep it.
 *  - The callback runs on the library's threads (and on the caller's thread
 *    for the link-up event of sdk4200_connect and the entries of
 *    sdk4200_query_dictionary). Events of one client never overlap and come
 *    in order; events of different clients may run at once.
 *  - A client that pulls holds at most queue_limit alarms, machine statuses,
 *    answers and refusals; past that the library stops reading from the
 *    platform until the host pulls (nothing is dropped). Link and dictionary
 *    events are always queued.
 *  - Functions return SDK4200_OK (0) or a positive count or id on success and
 *    a negative SDK4200_E_... on failure; sdk4200_strerror names each.
 */
#ifndef SDK4200_H
#define SDK4200_H

#include <stddef.h>
#include <stdint.h>

/* The interface's version: a client of version X.Y runs on a library whose
 * major is X and whose minor is Y or later. */
#define SDK4200_VERSION_MAJOR 2
#define SDK4200_VERSION_MINOR 0
#define SDK4200_VERSION_PATCH 0
#define SDK4200_VERSION ((SDK4200_VERSION_MAJOR << 16) | (SDK4200_VERSION_MINOR << 8) | SDK4200_VERSION_PATCH)

#if defined(_WIN32)
#define SDK4200_CALL __cdecl
#if defined(SDK4200_BUILDING)
#define SDK4200_EXPORT __declspec(dllexport)
#else
#define SDK4200_EXPORT __declspec(dllimport)
#endif
#else
#define SDK4200_CALL
#define SDK4200_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Results ---------------------------------------------------------- */
#define SDK4200_OK 0
#define SDK4200_E_ARGUMENT (-1)  /* a null client or out, a value out of range */
#define SDK4200_E_NO_MEMORY (-2) /* memory or a thread could not be had */
#define SDK4200_E_LINK_DOWN (-3) /* no link: nothing was sent */
#define SDK4200_E_CONNECTED (-4) /* sdk4200_connect while a link is up */
#define SDK4200_E_ADDRESS (-5)   /* the host is not an IPv4 address or a name that resolves to one */
#define SDK4200_E_REFUSED (-6)   /* the platform refused the connection */
#define SDK4200_E_TIMED_OUT (-7) /* no connection within the time-out */
#define SDK4200_E_GIVEN_UP (-8)  /* a disconnect or close ended the connect */
#define SDK4200_E_CLOSED (-9)    /* the link ended before it was up */
#define SDK4200_E_BUSY (-10)     /* other connects kept bringing links up */
#define SDK4200_E_STATE (-11)    /* not possible now: the callback form, or a call inside a callback */
#define SDK4200_E_VERSION (-12)  /* options of a later interface than this library's */

/* The forms of the texts. */
#define SDK4200_FORM_JSON 1
#define SDK4200_FORM_XML 2

/* ---- Events ------------------------------------------------------------- */
enum sdk4200_event_kind {
  SDK4200_EVENT_LINK_UP = 1,          /* the "system" text of status 1 */
  SDK4200_EVENT_LINK_DOWN = 2,        /* status 0; reason names why */
  SDK4200_EVENT_CONNECT_FAILED = 3,   /* a reconnect by the library failed; no text; reason says why */
  SDK4200_EVENT_ALARM = 4,            /* an "alarm" text */
  SDK4200_EVENT_MACHINE_STATUS = 5,   /* a "machine" text */
  SDK4200_EVENT_DICTIONARY_ENTRY = 6, /* a "cidinfo" text of sdk4200_query_dictionary */
  SDK4200_EVENT_ANSWER = 7,           /* the platform's answer to a machine list or area request */
  SDK4200_EVENT_REFUSAL = 8           /* the platform refused an operate request (status -1) */
};

typedef struct sdk4200_event {
  int32_t kind;       /* enum sdk4200_event_kind */
  int32_t form;       /* 1 JSON, 2 XML: the form the text was written in */
  int64_t request_id; /* the request an answer, a refusal or an entry belongs to; 0 when none is known */
  const char*
      reason; /* LINK_DOWN, CONNECT_FAILED: why, in ASCII ("silence limit", "refused", ...); else NULL */
  const char* text;    /* the library's text, GBK bytes and a NUL; "" for CONNECT_FAILED */
  int32_t text_length; /* in bytes, without the NUL */
  int32_t text_utf8_length;
  const char* text_utf8; /* the same text in UTF-8 and a NUL (an unassigned GBK pair becomes U+FFFD) */
} sdk4200_event;

typedef struct sdk4200_client sdk4200_client;

/* Receives one event. Must not throw or longjmp out; the next event of the
 * client waits for it. */
typedef void(SDK4200_CALL* sdk4200_event_fn)(void* context, const sdk4200_event* event);

/* Receives one line of the client's log (ASCII and GBK, no line end). */
typedef void(SDK4200_CALL* sdk4200_log_fn)(void* context, int level, const char* line);

typedef struct sdk4200_options {
  uint32_t size;          /* sizeof(sdk4200_options), set by sdk4200_options_init */
  int32_t auto_reconnect; /* non-zero: a lost or silent link is connected again to the last address */
  int32_t form;           /* 1 JSON (default), 2 XML */
  const char* name;       /* names the client in the log (at most 31 bytes used); NULL: "client-N" */
  /* The log: by default the process's daily log file (SDK4200_LOG_DIR or the
   * current directory), each line naming the client. log_dir: a daily file
   * of this client's own in that directory. log_fn: each line to the host
   * instead of a file. */
  const char* log_dir;
  sdk4200_log_fn log_fn;
  void* log_context;
  /* The callback form: every event to on_event. NULL: the pull form. */
  sdk4200_event_fn on_event;
  void* event_context;
  uint32_t queue_limit; /* pull form: alarms etc. held before reading pauses; 0: 65536 */
} sdk4200_options;

/* The version of the library: SDK4200_VERSION of the header it was built with. */
SDK4200_EXPORT int32_t SDK4200_CALL sdk4200_version(void);

/* The text of a result ("ok", "link down", ...); never NULL. */
SDK4200_EXPORT const char* SDK4200_CALL sdk4200_strerror(int32_t result);

/* Fills options with the defaults and its size. */
SDK4200_EXPORT void SDK4200_CALL sdk4200_options_init(sdk4200_options* options);

/* Opens a client (no link yet). options NULL: the defaults. */
SDK4200_EXPORT int32_t SDK4200_CALL sdk4200_open(const sdk4200_options* options, sdk4200_client** out);

/* Ends the client's link and threads and frees it; no event reaches the host
 * after it returns. Not from inside the client's own callback
 * (SDK4200_E_STATE). A null client is SDK4200_OK. */
SDK4200_EXPORT int32_t SDK4200_CALL sdk4200_close(sdk4200_client* client);

/* Connects to the platform at host (dotted IPv4 or a name) and port within
 * timeout_ms. SDK4200_OK once the link is up and its LINK_UP event has been
 * handed over (queued, in the pull form). The address is kept for the
 * library's reconnects also when the connect fails. */
SDK4200_EXPORT int32_t SDK4200_CALL sdk4200_connect(sdk4200_client* client, const char* host, int32_t port,
                                                    int32_t timeout_ms);

/* Closes the link (its LINK_DOWN reason is "disconnect"); the client stays
 * open and may connect again. SDK4200_OK also when no link was up. */
SDK4200_EXPORT int32_t SDK4200_CALL sdk4200_disconnect(sdk4200_client* client);

/* Requests. Each returns the request's id (> 0) once its packet has left, or
 * a negative result. Answers and refusals carry the id of their request:
 * answers in the order of the requests of their type, a refusal that of the
 * latest operate of its type sent in the 2 s before it. */
SDK4200_EXPORT int64_t SDK4200_CALL sdk4200_operate_place(sdk4200_client* client, int32_t machine,
                                                          int32_t area, int32_t user);
SDK4200_EXPORT int64_t SDK4200_CALL sdk4200_operate_remove(sdk4200_client* client, int32_t machine,
                                                           int32_t area, int32_t user);
SDK4200_EXPORT int64_t SDK4200_CALL sdk4200_operate_bypass(sdk4200_client* client, int32_t machine,
                                                           int32_t zone, int32_t on);
SDK4200_EXPORT int64_t SDK4200_CALL sdk4200_operate_place_gx204(sdk4200_client* client, int32_t machine,
                                                                int32_t area, int32_t user);
SDK4200_EXPORT int64_t SDK4200_CALL sdk4200_operate_bypass_gx204(sdk4200_client* client, int32_t machine,
                                                                 int32_t area, int32_t zone, int32_t on);
SDK4200_EXPORT int64_t SDK4200_CALL sdk4200_get_machine_list(sdk4200_client* client);
SDK4200_EXPORT int64_t SDK4200_CALL sdk4200_get_machine_areainfo(sdk4200_client* client, int32_t machine);
/* Sets the form of the texts (1 JSON, 2 XML) here and at the platform.
 * Every new link, the library's reconnects too, is told the client's form
 * before its LINK_UP event. */
SDK4200_EXPORT int32_t SDK4200_CALL sdk4200_set_form(sdk4200_client* client, int32_t form);
/* One DICTIONARY_ENTRY event per entry, handed over before it returns, all
 * with the returned id. */
SDK4200_EXPORT int64_t SDK4200_CALL sdk4200_query_dictionary(sdk4200_client* client);

/* The pull form: waits up to timeout_ms (0: not at all, negative: as long
 * as it takes) for events, then moves up to max of them into out and
 * returns how many (0 when none came). Fewer than max only when it has
 * taken every event queued. The texts stay valid until the next call for
 * this client. SDK4200_E_STATE in the callback form. Only one thread at a
 * time should pull from a client. */
SDK4200_EXPORT int32_t SDK4200_CALL sdk4200_next_events(sdk4200_client* client, sdk4200_event* out,
                                                        int32_t max, int32_t timeout_ms);

/* Ends a wait of sdk4200_next_events on another thread at once (it returns
 * what it has, perhaps 0); given while none waits, it ends the next wait at
 * once. */
SDK4200_EXPORT int32_t SDK4200_CALL sdk4200_wake(sdk4200_client* client);

#ifdef __cplusplus
}
#endif

#endif /* SDK4200_H */
