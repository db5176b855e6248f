// The HTTP face of vesk-server: the upload and open API, the viewer page and
// its assets, the security headers on every answer, and the access log.
//
// It is event-driven (Boost.Beast over Asio, one thread): an idle or slow
// connection costs a socket and a few KiB, never a thread, and every phase
// of a request has its own deadline. Store calls, which block, run on a
// pool of worker threads. Every bound is a setting (settings.hpp).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/failure.hpp"
#include "server/metrics.hpp"
#include "server/settings.hpp"
#include "server/store/store.hpp"
#include "server/tokens.hpp"

namespace vesk::server {

// Receives one line of the log, without its line feed; called from any
// thread of the server, possibly at the same time.
using LogSink = std::function<void(std::string_view line)>;

class HttpServer {
 public:
  // Binds the listening sockets (with port 0 the system picks one): the
  // service's, and /metrics's when the settings name an address for it.
  // With `tokens`, an upload needs one of them as a bearer token; SIGHUP
  // reads the token file again. `store` and `metrics` must outlive the
  // server. Fails with a message naming the address.
  static Result<std::unique_ptr<HttpServer>> bind(const Settings& settings, SecretStore& store,
                                                  std::optional<TokenSet> tokens, LogSink log, Metrics& metrics);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The ports it listens on; metricsPort() is 0 without a metrics address.
  int port() const;
  int metricsPort() const;

  // Serves until SIGTERM or SIGINT arrives or stop() is called, then stops
  // accepting, closes idle and slow connections at once, gives requests in
  // flight the shutdown timeout to finish (a second signal ends that wait),
  // and returns. SIGHUP reads the token file again: a file that cannot be
  // used leaves the tokens in use as they were. Each is logged.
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
