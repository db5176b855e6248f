// vesk's API on top of HTTP: the upload, the two steps of an open, a
// secret's state and its deletion, and the service's own pages (the viewer's
// files, health and readiness), each request routed by the route table
// (route_table.hpp) to a handler of its route's own; and the metrics, on
// their own address.
#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "server/http/exchange.hpp"
#include "server/metrics.hpp"
#include "server/settings.hpp"
#include "server/store/store.hpp"
#include "server/tokens.hpp"

namespace vesk::server {

// The metrics' route label of the metrics address.
inline constexpr std::string_view kMetricsRoute = "metrics";

class ApiHandler final : public RequestHandler {
 public:
  // With `tokens`, an upload needs one of them as a bearer token; reload()
  // reads the token file again. `store` and `metrics` must outlive the
  // handler.
  ApiHandler(const Settings& settings, SecretStore& store, std::optional<TokenSet> tokens, LogSink log,
             Metrics& metrics);

  std::shared_ptr<Request> begin(Exchange& exchange) override;
  // A file that cannot be used leaves the tokens in use as they were. Each
  // is logged.
  void reload() override;

  // Asks the store whether it answers, and calls `then` with the outcome
  // on the event loop's thread. One check runs at a time; a request that
  // comes while one runs waits for its outcome.
  void probe(Exchange& exchange, std::function<void(const StoreResult<void>&)> then);

  const Settings& settings() const { return settings_; }
  SecretStore& store() { return store_; }
  const std::optional<TokenSet>& tokens() const { return tokens_; }
  const LogSink& log() const { return log_; }
  Metrics& metrics() { return metrics_; }

 private:
  Settings settings_;
  SecretStore& store_;
  std::optional<TokenSet> tokens_;
  LogSink log_;
  Metrics& metrics_;
  bool probing_ = false;
  std::vector<std::function<void(const StoreResult<void>&)>> probeWaiters_;
};

// /metrics, on the metrics address.
class MetricsHandler final : public RequestHandler {
 public:
  MetricsHandler(SecretStore& store, Metrics& metrics) : store_(store), metrics_(metrics) {}
  std::shared_ptr<Request> begin(Exchange& exchange) override;

 private:
  SecretStore& store_;
  Metrics& metrics_;
};

}  // namespace vesk::server
