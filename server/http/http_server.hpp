// The HTTP face of vesk-server: the listening sockets, the connections and
// their deadlines, the security headers on every answer, and the access
// log. What a request asks for is its RequestHandler's to answer
// (exchange.hpp).
//
// It is event-driven (Boost.Beast over Asio): an idle or slow connection
// costs a socket and a few KiB, never a thread, and every phase of a
// request has its own deadline. It runs one event loop a core (--loops),
// each on a thread of its own; a connection belongs to one loop for its
// whole life, and the bounds (the connection table, the clients' shares of
// memory) are kept across all of them. Blocking calls (the handlers' store
// calls) run on a pool of worker threads it keeps, and their results come
// back to the connection's own loop. Every bound is a setting
// (settings.hpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/failure.hpp"
#include "server/http/exchange.hpp"
#include "server/metrics.hpp"
#include "server/settings.hpp"

namespace vesk::server {

// Who answers the requests of each listening socket.
struct Handlers {
  RequestHandler& service;
  RequestHandler* metrics = nullptr;  // for the metrics address, when the settings name one
};

class HttpServer {
 public:
  // Binds the listening sockets (with port 0 the system picks one): the
  // service's, and /metrics's when the settings name an address for it.
  // SIGHUP asks the service's handler to read its files again. The
  // handlers and `metrics` must outlive the server. Fails with a message
  // naming the address.
  static Result<std::unique_ptr<HttpServer>> bind(const Settings& settings, Handlers handlers, LogSink log,
                                                  Metrics& metrics);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The ports it listens on; metricsPort() is 0 without a metrics address.
  int port() const;
  int metricsPort() const;

  // Serves until SIGTERM or SIGINT arrives or stop() is called, then stops
  // accepting, closes idle and slow connections at once, gives requests in
  // flight the shutdown timeout to finish (a second signal ends that wait),
  // and returns.
  Result<void> run();

  // Asks run() to stop as a signal would; safe from any thread.
  void stop();

  // The server's inside, opaque here.
  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::server
