#include "server/api/handler.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "server/api/refusals.hpp"
#include "server/api/route_request.hpp"
#include "server/api/route_table.hpp"

namespace vesk::server {
namespace {

namespace net = boost::asio;
namespace http = beast::http;


// The host of an origin ("https://host:port") or of a Host field
// ("host:port"), without its port; empty when there is none.
std::string_view hostOf(std::string_view authority) {
  if (const auto at = authority.find("://"); at != std::string_view::npos) authority.remove_prefix(at + 3);
  if (authority.starts_with('[')) return authority.substr(0, authority.find(']') + 1);
  return authority.substr(0, authority.find(':'));
}

// Whether a browser sent this request from a page of another site. A
// browser says where a request comes from (Sec-Fetch-Site, or at least
// Origin); the command-line clients say neither, and pass. Only hosts are
// compared: TLS and the port may end at a proxy in front, which passes the
// host alone.
bool fromAnotherSite(const RequestParser& request) {
  if (const auto& site = request.fetchSite()) {
    return !equalsIgnoringCase(*site, "same-origin") && !equalsIgnoringCase(*site, "none");
  }
  const auto& origin = request.origin();
  if (!origin) return false;
  // "null" (a sandboxed or local page) names no host: another site.
  const std::string_view host = hostOf(*origin);
  return host.empty() || !request.host() || !equalsIgnoringCase(host, hostOf(*request.host()));
}

// "1 token", "2 tokens".
std::string tokensText(std::size_t count) { return std::to_string(count) + (count == 1 ? " token" : " tokens"); }

Methods methodOf(http::verb verb) {
  switch (verb) {
    case http::verb::get: return kGet;
    case http::verb::head: return kHead;
    case http::verb::post: return kPost;
    case http::verb::delete_: return kDelete;
    default: return 0;
  }
}

// One request of the API until it is routed; then its route's handler
// answers it. Every field here belongs to this request alone: the next
// request on the connection gets a new object.
class ApiRequest final : public Request {
 public:
  ApiRequest(ApiHandler& api, Exchange& exchange) : api_(api), exchange_(exchange) {}

  void start() override {
    RequestParser& request = exchange_.request();
    const Routed routed = routeOf(apiRoutes(), api_.settings().basePath, request.target(), methodOf(request.method()));
    if (routed.entry == nullptr) return refuse(refusals::notFound(), request.hasBody());
    pattern_ = routed.pattern;
    metricsName_ = routed.entry->metricsName;
    route_ = routed.entry->start(RouteCall{api_, exchange_, *routed.entry, routed.id});
    // A method the path does not answer is refused by the path's first
    // route, which counts it among its outcomes.
    if (!routed.methodFits) {
      const std::string allowed = allowText(routed.allowed);
      return route_->refuse(refusals::methodNotAllowed(allowed), request.hasBody(), "Allow: " + allowed + "\r\n");
    }
    // Nothing that changes state is done for a page of another site, which
    // a visitor's browser may send here without the visitor knowing.
    if ((methodOf(request.method()) & (kPost | kDelete)) != 0 && fromAnotherSite(request)) {
      return route_->refuse(refusals::crossSite(), request.hasBody());
    }
    if (request.hasBody() && !route_->takesBody()) return route_->refuse(refusals::unexpectedBody(), true);
    route_->start();
  }
  void refuseFault(HttpFault fault) override {
    const Refusal refusal = refusalOf(fault, exchange_.settings());
    if (route_) return route_->refuse(refusal, true);
    refuse(refusal, true);
  }
  void bodyRead(BodyEnd end) override {
    if (route_) route_->bodyRead(end);
  }
  std::string_view pattern() const override { return pattern_; }
  std::string_view routeName() const override { return metricsName_; }

 private:
  void refuse(const Refusal& refusal, bool closeAfter) {
    api_.metrics().refusal(refusal.code);
    sendRefusal(exchange_, refusal, closeAfter);
  }

  ApiHandler& api_;
  Exchange& exchange_;
  std::shared_ptr<RouteRequest> route_;
  std::string pattern_ = "-";
  std::string_view metricsName_;  // none: counted as "other"
};

// ---- Metrics, on their own address

class MetricsRequest final : public Request, public std::enable_shared_from_this<MetricsRequest> {
 public:
  MetricsRequest(SecretStore& store, Metrics& metrics, Exchange& exchange)
      : store_(store), metrics_(metrics), exchange_(exchange) {}

  void start() override {
    RequestParser& request = exchange_.request();
    const std::string_view path = request.target().substr(0, request.target().find('?'));
    if (path != "/metrics") return refuse(refusals::notFound(), request.hasBody());
    pattern_ = "/metrics";
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return refuse(refusals::methodNotAllowed(kAllowed), request.hasBody(),
                    "Allow: " + std::string(kAllowed) + "\r\n");
    }
    if (request.hasBody()) return refuse(refusals::unexpectedBody(), true);
    exchange_.working();
    runOnWorker(exchange_, [&store = store_] { return store.usage(); },
             [this, self = shared_from_this()](StoreResult<Usage> usage) {
               if (exchange_.closed()) return;
               exchange_.send(200, "text/plain; version=0.0.4; charset=utf-8",
                              metrics_.render(usage ? std::optional<Usage>(*usage) : std::nullopt), {}, false);
             });
  }
  void refuseFault(HttpFault fault) override { refuse(refusalOf(fault, exchange_.settings()), true); }
  // Nothing here reads a body.
  void bodyRead(BodyEnd) override {}
  std::string_view pattern() const override { return pattern_; }
  std::string_view routeName() const override { return kMetricsRoute; }

 private:
  static constexpr std::string_view kAllowed = "GET, HEAD";

  void refuse(const Refusal& refusal, bool closeAfter, std::string extra = {}) {
    metrics_.refusal(refusal.code);
    sendRefusal(exchange_, refusal, closeAfter, std::move(extra));
  }

  SecretStore& store_;
  Metrics& metrics_;
  Exchange& exchange_;
  std::string_view pattern_ = "-";
};

}  // namespace

ApiHandler::ApiHandler(const Settings& settings, SecretStore& store, std::optional<TokenSet> tokens, LogSink log,
                       Metrics& metrics)
    : settings_(settings),
      store_(store),
      log_(std::move(log)),
      metrics_(metrics),
      tokens_(tokens ? std::make_shared<const TokenSet>(std::move(*tokens)) : nullptr) {}

std::shared_ptr<const TokenSet> ApiHandler::tokens() const {
  const std::lock_guard lock(tokensMutex_);
  return tokens_;
}

std::shared_ptr<Request> ApiHandler::begin(Exchange& exchange) {
  return std::make_shared<ApiRequest>(*this, exchange);
}

void ApiHandler::reload() {
  if (settings_.tokenFile.empty()) {
    metrics_.reload(true);
    log_(LogLevel::info, LogSubject::reload, "nothing to read again (no --token-file)");
    return;
  }
  auto loaded = TokenSet::load(settings_.tokenFile);
  // Only a reload replaces the set, and reloads come one at a time.
  const std::shared_ptr<const TokenSet> before = tokens();
  if (!loaded) {
    metrics_.reload(false);
    const std::size_t kept = before ? before->size() : 0;
    log_(LogLevel::error, LogSubject::reload,
         loaded.error().message + "; the " + tokensText(kept) + (kept == 1 ? " in use stays" : " in use stay"));
    return;
  }
  const TokenSet::Change change = before ? before->changeTo(*loaded) : TokenSet::Change{loaded->size(), 0};
  auto after = std::make_shared<const TokenSet>(std::move(*loaded));
  {
    const std::lock_guard lock(tokensMutex_);
    tokens_ = after;
  }
  metrics_.reload(true);
  log_(LogLevel::info, LogSubject::reload,
       "token file read again: " + tokensText(after->size()) + " (" + std::to_string(change.added) + " added, " +
           std::to_string(change.removed) + " removed)");
}

void ApiHandler::probe(Exchange& exchange, std::function<void(const StoreResult<void>&)> then) {
  {
    const std::lock_guard lock(probeMutex_);
    probeWaiters_.push_back({&exchange.loop(), net::make_work_guard(exchange.loop()), std::move(then)});
    if (probing_) return;
    probing_ = true;
  }
  // On a thread of its own, so that busy workers cannot hold it up.
  net::post(exchange.checker(), [this] {
    const auto healthy = store_.health();
    std::vector<ProbeWaiter> waiters;
    {
      const std::lock_guard lock(probeMutex_);
      probing_ = false;
      waiters.swap(probeWaiters_);
    }
    if (!healthy) log_(LogLevel::error, LogSubject::readiness, healthy.error().message);
    for (auto& waiter : waiters) {
      net::post(*waiter.loop, [then = std::move(waiter.then), healthy] { then(healthy); });
      waiter.guard.reset();
    }
  });
}

std::shared_ptr<Request> MetricsHandler::begin(Exchange& exchange) {
  return std::make_shared<MetricsRequest>(store_, metrics_, exchange);
}

}  // namespace vesk::server
