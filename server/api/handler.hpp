// vesk's API on top of HTTP: the upload, the two steps of an open, a
// secret's state and its deletion, and the service's own pages (the viewer's
// files, health and readiness), each request routed by the route table
// (route_table.hpp) to a handler of its route's own; and the metrics, on
// their own address.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <functional>
#include <memory>
#include <mutex>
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
  // on the exchange's event loop. One check runs at a time; a request that
  // comes while one runs, on any loop, waits for its outcome.
  void probe(Exchange& exchange, std::function<void(const StoreResult<void>&)> then);

  const Settings& settings() const { return settings_; }
  SecretStore& store() { return store_; }
  // The tokens in use, as the last reload left them; null without a token
  // file. A request keeps the set it was given, whatever a reload does
  // meanwhile.
  std::shared_ptr<const TokenSet> tokens() const;
  const LogSink& log() const { return log_; }
  Metrics& metrics() { return metrics_; }

 private:
  Settings settings_;
  SecretStore& store_;
  LogSink log_;
  Metrics& metrics_;
  // Read on every loop, replaced by a reload.
  mutable std::mutex tokensMutex_;
  std::shared_ptr<const TokenSet> tokens_;
  // Requests on any loop wait for the same check: each is answered on its
  // own loop, which the wait keeps running.
  struct ProbeWaiter {
    boost::asio::io_context* loop;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard;
    std::function<void(const StoreResult<void>&)> then;
  };
  std::mutex probeMutex_;
  bool probing_ = false;
  std::vector<ProbeWaiter> probeWaiters_;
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
