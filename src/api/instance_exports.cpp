// The instance interface's C entry points (sdk4200.h): thin wrappers that
// catch everything, so that nothing is thrown across them.
#include <cstdio>
#include <cstring>
#include <new>

#include "api/instance_client.h"
#include "api/lifecycle.h"
#include "api/requests.h"
#include "host/delivery.h"
#include "protocol/wire.h"
#include "sdk4200.h"
#include "transport/client.h"

namespace {

// Only an open without a name takes a number, so named clients leave no gaps in the count.
std::atomic<uint32_t> s_clientsOpened{0};  // numbers the default names

// Result is named by the caller, because the entry points return both 32-bit codes and 64-bit
// request ids. An exception of whatever type comes back as SDK4200_E_NO_MEMORY.
template <class Result, class Fn>
Result guarded(Fn fn) {
  try {
    return fn();
  } catch (...) {
    return SDK4200_E_NO_MEMORY;
  }
}

// The null test comes first, so callers can pass the host's pointer straight in.
bool usable(sdk4200_client* c) { return c && c->inst.host.initialised.load() != 0; }

// What a failed connect's log line said, as a result.
int32_t connectResult(const char* why) {
  struct Failure {
    const char* text;
    int32_t result;
  };
  // Matched by exact text against what lastConnectFailure returns. A reworded reason that is not
  // changed here too falls through to SDK4200_E_NO_MEMORY.
  static const Failure kFailures[] = {
      {"already connected", SDK4200_E_CONNECTED},
      {"refused", SDK4200_E_REFUSED},
      {"timed out", SDK4200_E_TIMED_OUT},
      {"given up", SDK4200_E_GIVEN_UP},
      {"closed before it was up", SDK4200_E_CLOSED},
      {"busy", SDK4200_E_BUSY},
      {"not a dotted address", SDK4200_E_ADDRESS},
  };
  if (!why) return SDK4200_E_CLOSED;
  for (const Failure& f : kFailures)
    if (std::strcmp(why, f.text) == 0) return f.result;
  return SDK4200_E_NO_MEMORY;  // no socket, no thread, out of memory
}

// The id is issued before the send, because a refusal can arrive on a library thread before the
// send has returned, and tap then looks in the ledger for the request it belongs to.
int64_t operate(sdk4200_client* c, int32_t code, int32_t w0, int32_t w1, int32_t w2, int32_t w3, int32_t w4) {
  if (!usable(c)) return SDK4200_E_ARGUMENT;
  int64_t id = c->ledger.issue(RequestLedger::Awaits::Nothing, code);
  // Only a whole record counts as sent. With any other result the id is withdrawn, so that a later
  // refusal is not matched to a request the host was told had failed.
  if (sendOperate(c->inst, code, OperateParams{{w0, w1, w2, w3, w4}}) == kEventRecordSize) return id;
  c->ledger.withdraw(id);
  return SDK4200_E_LINK_DOWN;
}

// As operate, but the ledger also notes which kind of answer the request awaits, and any positive
// result of send counts as sent.
template <class Send>
int64_t query(sdk4200_client* c, RequestLedger::Awaits awaits, Send send) {
  if (!usable(c)) return SDK4200_E_ARGUMENT;
  int64_t id = c->ledger.issue(awaits, 0);
  if (send() > 0) return id;
  c->ledger.withdraw(id);
  return SDK4200_E_LINK_DOWN;
}

}  // namespace

extern "C" {

int32_t SDK4200_CALL sdk4200_version(void) { return SDK4200_VERSION; }

// The texts are literals, so the host must not free them. Ids and counts can be passed in as well:
// 7 gives "ok", while a negative value not listed gives "unknown result".
const char* SDK4200_CALL sdk4200_strerror(int32_t result) {
  switch (result) {
    case SDK4200_E_ARGUMENT:
      return "invalid argument";
    case SDK4200_E_NO_MEMORY:
      return "out of memory or threads";
    case SDK4200_E_LINK_DOWN:
      return "link down";
    case SDK4200_E_CONNECTED:
      return "already connected";
    case SDK4200_E_ADDRESS:
      return "no IPv4 address for the host";
    case SDK4200_E_REFUSED:
      return "connection refused";
    case SDK4200_E_TIMED_OUT:
      return "timed out";
    case SDK4200_E_GIVEN_UP:
      return "given up for a disconnect or close";
    case SDK4200_E_CLOSED:
      return "closed before it was up";
    case SDK4200_E_BUSY:
      return "busy";
    case SDK4200_E_STATE:
      return "not possible in this state";
    case SDK4200_E_VERSION:
      return "options of a later version";
    default:
      return result >= 0 ? "ok" : "unknown result";
  }
}

void SDK4200_CALL sdk4200_options_init(sdk4200_options* options) {
  if (!options) return;
  std::memset(options, 0, sizeof *options);
  // The size tells sdk4200_open which layout of the structure the host was built with.
  options->size = sizeof *options;
  options->form = SDK4200_FORM_JSON;
}

int32_t SDK4200_CALL sdk4200_open(const sdk4200_options* given, sdk4200_client** out) {
  return guarded<int32_t>([&]() -> int32_t {
    if (!out) return SDK4200_E_ARGUMENT;
    *out = nullptr;
    sdk4200_options options;
    sdk4200_options_init(&options);
    if (given) {
      // A larger structure may carry fields this library does not know, so it is told apart from a
      // size that is merely wrong. The copy below is made only when the sizes are equal.
      if (given->size > sizeof options) return SDK4200_E_VERSION;
      if (given->size != sizeof options) return SDK4200_E_ARGUMENT;
      options = *given;
    }
    // A host that zeroes the structure itself and sets only the size still gets JSON.
    if (options.form == 0) options.form = SDK4200_FORM_JSON;
    if (options.form != SDK4200_FORM_JSON && options.form != SDK4200_FORM_XML) return SDK4200_E_ARGUMENT;

    std::shared_ptr<sdk4200_client> c(new sdk4200_client(options));
    // The client holds itself, so that it outlives the local pointer when this function returns.
    // Until self is reset, in close or after a failed init below, it cannot be freed.
    c->self = c;
    HostState& host = c->inst.host;
    host.owner = c;
    char name[32];
    // fetch_add returns the count before the addition, hence the + 1: the first unnamed client is
    // client-1.
    if (!options.name || !*options.name)
      std::snprintf(name, sizeof name, "client-%u", static_cast<unsigned>(s_clientsOpened.fetch_add(1) + 1));
    host.log.setName(options.name && *options.name ? options.name : name);
    // A log callback takes precedence: log_dir is looked at only when no log_fn is given.
    if (options.log_fn)
      host.log.setCallback(options.log_fn, options.log_context);
    else if (options.log_dir && *options.log_dir && !host.log.setDirectory(options.log_dir))
      return SDK4200_E_NO_MEMORY;
    host.exportType.store(static_cast<int16_t>(options.form));
    // The context is stored before the two functions that are handed it, and all three before
    // clientInit, so that a thread started by init finds them complete.
    host.tapContext = c.get();
    host.tapRoomWait.store(sdk4200_client::awaitRoom);
    host.tap.store(sdk4200_client::tap);
    // No message callback is given, since this interface's events reach the host through the tap.
    if (clientInit(c->inst, nullptr, options.auto_reconnect) != 1) {
      c->self.reset();
      return SDK4200_E_NO_MEMORY;
    }
    *out = c.get();
    return SDK4200_OK;
  });
}

int32_t SDK4200_CALL sdk4200_close(sdk4200_client* c) {
  return guarded<int32_t>([&]() -> int32_t {
    if (!c) return SDK4200_OK;
    // Close waits for the library's threads, and from inside a callback it would be waiting for
    // the very thread it runs on.
    if (inHostCallback(c->inst.host)) return SDK4200_E_STATE;
    // Stopped before the client is closed: a link's output thread may be waiting for room in a
    // full queue, and close would have to wait for it. A host thread inside take is released too.
    if (c->queue) c->queue->stop();
    clientClose(c->inst);
    // Moved out first, so that the reset acts on a local and not on a member of the object it may
    // be destroying.
    std::shared_ptr<sdk4200_client> last = std::move(c->self);
    last.reset();  // frees it now, or its last thread does when it ends
    return SDK4200_OK;
  });
}

int32_t SDK4200_CALL sdk4200_connect(sdk4200_client* c, const char* host, int32_t port, int32_t timeout_ms) {
  return guarded<int32_t>([&]() -> int32_t {
    if (!usable(c) || !host || port < 1 || port > 65535 || timeout_ms < 0) return SDK4200_E_ARGUMENT;
    uint32_t address;
    char dotted[16];
    // A dotted address skips the resolver. A name is resolved and written back as dotted text, the
    // form clientConnectWithin is given; the top byte comes first, so 0xC0A8010A becomes
    // 192.168.1.10.
    if (!parseDottedIPv4(host, &address)) {
      if (!plat::resolveIPv4(host, &address)) return SDK4200_E_ADDRESS;
      std::snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", address >> 24, (address >> 16) & 255u,
                    (address >> 8) & 255u, address & 255u);
      host = dotted;
    }
    if (clientConnectWithin(c->inst, host, port, static_cast<uint32_t>(timeout_ms)) == 1) return SDK4200_OK;
    return connectResult(lastConnectFailure());
  });
}

int32_t SDK4200_CALL sdk4200_disconnect(sdk4200_client* c) {
  return guarded<int32_t>([&]() -> int32_t {
    if (!usable(c)) return SDK4200_E_ARGUMENT;
    clientDisconnect(c->inst);
    return SDK4200_OK;
  });
}

// The word tables, as the thirteen exports have them.
int64_t SDK4200_CALL sdk4200_operate_place(sdk4200_client* c, int32_t a, int32_t b, int32_t d) {
  // The client is already called c, so d is the host's third argument: a=1, b=2, d=3 goes out as
  // 1, 3, 0, 0, 2.
  return guarded<int64_t>([&] { return operate(c, CMD_OPERATE_PLACE, a, d, 0, 0, b); });
}
int64_t SDK4200_CALL sdk4200_operate_remove(sdk4200_client* c, int32_t a, int32_t b, int32_t d) {
  return guarded<int64_t>([&] { return operate(c, CMD_OPERATE_REMOVE, a, d, 0, 0, b); });
}
int64_t SDK4200_CALL sdk4200_operate_bypass(sdk4200_client* c, int32_t a, int32_t b, int32_t d) {
  // a=1, b=2, d=3 goes out as 1, 0, 2, 0, 3.
  return guarded<int64_t>([&] { return operate(c, CMD_OPERATE_BYPASS, a, 0, b, 0, d); });
}
int64_t SDK4200_CALL sdk4200_operate_place_gx204(sdk4200_client* c, int32_t a, int32_t b, int32_t d) {
  // a=1, b=2, d=3 goes out as 1, 2, 0, 3, 0.
  return guarded<int64_t>([&] { return operate(c, CMD_OPERATE_PLACE_GX204, a, b, 0, d, 0); });
}
int64_t SDK4200_CALL sdk4200_operate_bypass_gx204(sdk4200_client* c, int32_t a, int32_t b, int32_t d,
                                                  int32_t e) {
  return guarded<int64_t>([&] { return operate(c, CMD_OPERATE_BYPASS_GX204, a, b, d, e, 0); });
}

int64_t SDK4200_CALL sdk4200_get_machine_list(sdk4200_client* c) {
  return guarded<int64_t>([&] {
    // The id is told again with the answer's event, when tap settles a MachineList entry in the
    // ledger.
    return query(c, RequestLedger::Awaits::MachineList, [&] { return sendMachineListRequest(c->inst); });
  });
}

int64_t SDK4200_CALL sdk4200_get_machine_areainfo(sdk4200_client* c, int32_t machine) {
  return guarded<int64_t>([&] {
    // The ledger is told the kind of answer but not the machine, so an answer is matched to its
    // request by kind.
    return query(c, RequestLedger::Awaits::AreaInfo, [&] { return sendAreaInfoRequest(c->inst, machine); });
  });
}

int32_t SDK4200_CALL sdk4200_set_form(sdk4200_client* c, int32_t form) {
  return guarded<int32_t>([&]() -> int32_t {
    // Zero is refused here, whereas open takes it as JSON.
    if (!usable(c) || (form != SDK4200_FORM_JSON && form != SDK4200_FORM_XML)) return SDK4200_E_ARGUMENT;
    requestExportType(c->inst, form);
    return SDK4200_OK;
  });
}

int64_t SDK4200_CALL sdk4200_query_dictionary(sdk4200_client* c) {
  return guarded<int64_t>([&]() -> int64_t {
    if (!usable(c)) return SDK4200_E_ARGUMENT;
    int64_t id = c->ledger.issue(RequestLedger::Awaits::Nothing, 0);
    // The entries are delivered on this thread while queryCidInfo runs, and tap reads their id
    // from t_dictionaryQuery. If a callback of listing 5 starts listing 6, the variable goes back
    // to 5 afterwards, so that the rest of the outer entries keep their own id.
    int64_t outer = t_dictionaryQuery;  // a listing inside a callback of another
    t_dictionaryQuery = id;
    int listed = c->inst.client.queryCidInfo();
    t_dictionaryQuery = outer;
    return listed == 1 ? id : SDK4200_E_LINK_DOWN;
  });
}

int32_t SDK4200_CALL sdk4200_next_events(sdk4200_client* c, sdk4200_event* out, int32_t max,
                                         int32_t timeout_ms) {
  return guarded<int32_t>([&]() -> int32_t {
    // take converts max to an unsigned size, where a negative value would become a huge one, so it
    // must be positive here.
    if (!c || !out || max <= 0) return SDK4200_E_ARGUMENT;
    // A client opened with on_event has no queue to pull from.
    if (!c->queue) return SDK4200_E_STATE;
    return c->queue->take(out, max, timeout_ms);
  });
}

int32_t SDK4200_CALL sdk4200_wake(sdk4200_client* c) {
  if (!c) return SDK4200_E_ARGUMENT;
  if (!c->queue) return SDK4200_E_STATE;
  c->queue->wake();
  return SDK4200_OK;
}

}  // extern "C"
