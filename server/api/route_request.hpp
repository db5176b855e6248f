// What every route's handler shares: the request's place (the API, the
// exchange, the id in its path), the answers it refuses with, and the way
// to the worker threads and back.
//
// A handler is one class per route, made when its request's header has been
// read and routed; every field of it belongs to that request alone.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <string>
#include <string_view>

#include "server/api/handler.hpp"
#include "server/api/refusals.hpp"
#include "server/api/routes.hpp"
#include "server/http/exchange.hpp"

namespace vesk::server {

inline constexpr std::string_view kJson = "application/json";
inline constexpr std::string_view kText = "text/plain; charset=utf-8";

// What a route's handler is made with.
struct RouteCall {
  ApiHandler& api;
  Exchange& exchange;
  const RouteEntry& route;
  std::string_view id;  // the ":id" segment of the path, a view into the target; empty without one
};

// The refusal of a store failure's kind.
Refusal refusalOf(const StoreFailure& failure);
// The refusal of a request that HTTP finds at fault.
Refusal refusalOf(HttpFault fault, const Settings& settings);
// Sends a refusal: its status, its body, and a Retry-After for a 503.
void sendRefusal(Exchange& exchange, const Refusal& refusal, bool closeAfter, std::string extra = {});
// Whole seconds until the first lease of a secret in use ends, rounded up,
// from the milliseconds the store gives on its own clock.
std::int64_t leaseEndsIn(std::int64_t busyForMillis);
// Whole seconds worth waiting before trying a secret in use again.
std::int64_t retryAfter(std::int64_t busyForMillis);
// Counts a refusal of either step of an open among the opens' outcomes.
void countOpenRefusal(Metrics& metrics, const Refusal& refusal);

// Runs `work` on a worker thread and `then` with its result back on the
// loop's thread. The worker never owns the connection when it lets go of
// its handler: its hold moves back to the event loop with the result, so
// the connection is always destroyed there, where its bookkeeping lives.
// `work` must not hold the connection; `then` is only ever run, and
// destroyed, on the loop.
template <class Work, class Then>
void runOnWorker(Exchange& exchange, Work work, Then then) {
  namespace net = boost::asio;
  // The guard keeps the event loop running while the worker has the call,
  // so that a stop waits for its answer.
  net::post(exchange.workers(), [hold = exchange.hold(), &ioc = exchange.loop(),
                                 guard = net::make_work_guard(exchange.loop()), work = std::move(work),
                                 then = std::move(then)]() mutable {
    auto result = work();
    net::post(ioc, [hold = std::move(hold), then = std::move(then), result = std::move(result)]() mutable {
      then(std::move(result));
    });
    guard.reset();
  });
}

class RouteRequest : public std::enable_shared_from_this<RouteRequest> {
 public:
  explicit RouteRequest(const RouteCall& call)
      : api_(call.api), exchange_(call.exchange), route_(call.route), id_(call.id) {}
  virtual ~RouteRequest() = default;
  RouteRequest(const RouteRequest&) = delete;
  RouteRequest& operator=(const RouteRequest&) = delete;

  // The header is read, routed, and its method is the route's.
  virtual void start() = 0;
  // Only a route that reads a body says so; any other is refused one.
  virtual bool takesBody() const { return false; }
  virtual void bodyRead(BodyEnd) {}

  // Counted by the route's own outcomes where it has them, then sent.
  void refuse(const Refusal& refusal, bool closeAfter, std::string extra = {});

 protected:
  const Settings& settings() const { return api_.settings(); }
  RequestParser& request() { return exchange_.request(); }
  Metrics& metrics() { return api_.metrics(); }
  std::shared_ptr<RouteRequest> self() { return shared_from_this(); }

  // A refusal is about to go out: a route with outcomes of its own counts it.
  virtual void counted(const Refusal&) {}
  // A store call failed: the log says why, the client gets the refusal of
  // its kind.
  void refuseStoreFailure(const StoreFailure& failure);
  // runOnWorker() for this request.

  template <class Work, class Then>
  void onWorker(Work work, Then then) {
    runOnWorker(exchange_, std::move(work), std::move(then));
  }

  ApiHandler& api_;
  Exchange& exchange_;
  const RouteEntry& route_;
  std::string_view id_;
};

// A route's handler, made for one request.
template <class Handler>
std::shared_ptr<RouteRequest> startRoute(const RouteCall& call) {
  return std::make_shared<Handler>(call);
}

}  // namespace vesk::server
