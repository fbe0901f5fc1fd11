/*
 * Serves GET and HEAD through libmicrohttpd, passing each path to one handler. start stores the
 * handler and launches the library's polling thread, which calls onRequest; that runs the handler
 * and queues its result through answer. The handler therefore runs on that thread, and what it
 * shares with the rest of the bridge must allow for this.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace bridge {

namespace {

// A status page left open polls once a second; a few scrapers and pages
// at a time are all the bridge expects.
constexpr unsigned kMaxConnections = 32;
// Half of the total, so one address cannot take every connection.
constexpr unsigned kPerAddressConnections = 16;
constexpr unsigned kIdleTimeoutS = 10;

// The body is copied because r may be a temporary that is gone before the library sends it.
MHD_Result answer(MHD_Connection* connection, const HttpResponse& r, bool head) {
  MHD_Response* response = MHD_create_response_from_buffer(
      head ? 0 : r.body.size(), const_cast<char*>(r.body.data()), MHD_RESPMEM_MUST_COPY);
  if (!response) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, r.contentType.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  // Nothing of the page comes from elsewhere, and nothing may.
  MHD_add_response_header(response, "Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                          "img-src 'self'; frame-ancestors 'none'");
  MHD_Result rc = MHD_queue_response(connection, static_cast<unsigned>(r.status), response);
  // Drops only this function's reference; the queued response keeps its own until it is sent.
  MHD_destroy_response(response);
  return rc;
}

MHD_Result onRequest(void* self, MHD_Connection* connection, const char* url, const char* method, const char*,
                     const char*, size_t* uploadSize, void** state) {
  // The first call for a request only announces it; a body is never read.
  if (*state == nullptr) {
    // Only its address is used, as a non-null mark that the request was announced.
    static int seen;
    *state = &seen;
    return MHD_YES;
  }
  // Setting the size to 0 tells the library the data was consumed. The answer waits for the later
  // call without data.
  if (*uploadSize != 0) {
    *uploadSize = 0;
    return MHD_YES;
  }
  const bool head = std::strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
  if (!head && std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
    HttpResponse r;
    r.status = MHD_HTTP_METHOD_NOT_ALLOWED;
    r.body = "only GET and HEAD\n";
    return answer(connection, r, false);
  }
  auto* server = static_cast<HttpServer*>(self);
  return answer(connection, server->handler()(url ? url : "/"), head);
}

}  // namespace

// The thread must end before handler_ is destroyed.
HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(const std::string& host, int port, Handler handler, std::string* error) {
  // Stored before the daemon starts, as a request can arrive at once.
  handler_ = std::move(handler);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    *error = "http: not a dotted IPv4 address: " + host;
    return false;
  }
  daemon_ =
      MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL, static_cast<uint16_t>(port), nullptr,
                       nullptr, &onRequest, this, MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
                       MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                       kPerAddressConnections, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutS, MHD_OPTION_END);
  if (!daemon_) {
    *error =
        "http: cannot listen on " + host + ":" + std::to_string(port) + " (in use, or not an address here)";
    return false;
  }
  return true;
}

void HttpServer::stop() {
  // Waits for the polling thread, so it must not be called from the handler. Clearing the pointer
  // makes a repeated call do nothing.
  if (daemon_) MHD_stop_daemon(daemon_);
  daemon_ = nullptr;
}

}  // namespace bridge
