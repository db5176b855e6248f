// The HTTP face of vesk-server: the upload and open API, the viewer page and
// its assets, the security headers on every answer, and the access log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/secret_store.hpp"
#include "server/settings.hpp"
#include "server/time_text.hpp"
#include "server/tokens.hpp"

namespace httplib {
class Server;
}

namespace vesk::server {

// Receives one line of the log, without its line feed. Called from the
// server's worker threads, possibly at the same time.
using LogSink = std::function<void(std::string_view line)>;

// Number of worker threads that serve requests.
inline constexpr int kWorkerThreads = 16;
// Seconds a client may stay silent in the middle of a request.
inline constexpr int kReadTimeoutSeconds = 5;

class Service {
 public:
  // `store` must outlive the service. With `tokens`, an upload needs one of
  // them as a bearer token; without, it needs none. `clock` gives the time
  // for every lifetime; `log` receives the access log, which holds the
  // method, the route's pattern, the status, the size of the answer and the
  // time taken, and never a path, an id, a header or a body.
  Service(const Settings& settings, SecretStore& store, std::optional<TokenSet> tokens, Clock clock,
          LogSink log);

  // Registers every route on `server` and sets its bounds: request size,
  // time-outs, worker threads, default headers. The service must outlive
  // the server's use of it.
  void install(httplib::Server& server);

  // The pattern under which the access log names a request for `path`, such
  // as "/vesk/api/open/:id"; "-" for a path that is served nothing.
  std::string routeOf(std::string_view path) const;

 private:
  Settings settings_;
  SecretStore& store_;
  std::optional<TokenSet> tokens_;
  Clock clock_;
  LogSink log_;
};

}  // namespace vesk::server
