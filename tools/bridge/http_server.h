// A small HTTP server for the bridge's figures, health and status page, on
// libmicrohttpd: one thread of its own polls every connection, with a cap
// on connections and a time-out for each, so that a slow or hostile client
// holds nothing of the bridge. Only GET and HEAD; nothing is uploaded.
#ifndef SDK4200_BRIDGE_HTTP_SERVER_H
#define SDK4200_BRIDGE_HTTP_SERVER_H

#include <functional>
#include <string>

struct MHD_Daemon;

namespace bridge {

struct HttpResponse {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
};

class HttpServer {
 public:
  // Runs on the server's thread for each request's path (without a query).
  using Handler = std::function<HttpResponse(const std::string& path)>;

  HttpServer() = default;
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on host (dotted IPv4) and port. False with the reason.
  bool start(const std::string& host, int port, Handler handler, std::string* error);
  void stop();

  Handler& handler() { return handler_; }

 private:
  MHD_Daemon* daemon_ = nullptr;
  Handler handler_;
};

}  // namespace bridge

#endif  // SDK4200_BRIDGE_HTTP_SERVER_H
