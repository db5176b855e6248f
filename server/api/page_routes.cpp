// The service's own pages: the recipient's and the sender's, their assets
// and the limits the sender's page checks, liveness and readiness.
#include <boost/asio/steady_timer.hpp>

#include "server/api/route_request.hpp"
#include "server/api/route_table.hpp"
#include "server/web_files.hpp"

namespace vesk::server {
namespace {

namespace net = boost::asio;

// The type of a served file, from its name's extension.
std::string_view typeOf(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// An asset's name holds a digest of its contents, so that a changed file is
// a new name: a browser may keep one for a year without asking again. The
// pages that name them are never kept.
constexpr std::string_view kKeepForAYear = "Cache-Control: public, max-age=31536000, immutable\r\n";

// A file compiled into the binary: the page's for the page route, else the
// one its path's last segment names. Sent gzipped to a client that takes it.
class FileRequest final : public RouteRequest {
 public:
  FileRequest(const RouteCall& call, std::string_view name, std::string_view caching = {})
      : RouteRequest(call), name_(name), caching_(caching) {}

  void start() override {
    const auto file = webFile(name_);
    if (!file) return refuse(refusals::notFound(), false);
    const bool gzip = request().acceptsGzip() && !file->gzipped.empty();
    std::string extra(caching_);
    extra += "Vary: Accept-Encoding\r\n";
    if (gzip) extra += "Content-Encoding: gzip\r\n";
    exchange_.sendStatic(200, typeOf(name_), gzip ? file->gzipped : file->bytes, extra);
  }

 private:
  std::string_view name_;
  std::string_view caching_;
};

// What an upload is held to, for the sender's page to check before it
// seals anything: the largest sealed secret, the longest lifetime, the most
// views, whether a token is needed and what --compose comes to.
class LimitsRequest final : public RouteRequest {
 public:
  using RouteRequest::RouteRequest;
  void start() override {
    const Settings& s = settings();
    const auto mode = composeMode(s);
    const std::string_view compose = mode == Settings::Compose::token ? "token"
                                     : mode == Settings::Compose::off ? "off"
                                                                      : "open";
    const std::string body = "{\"max_bytes\":" + std::to_string(s.maxBytes) +
                             ",\"max_lifetime\":" + std::to_string(s.maxLifetime) +
                             ",\"max_views\":" + std::to_string(s.maxViews) +
                             ",\"token_required\":" + (api_.tokens() ? "true" : "false") +
                             ",\"compose\":\"" + std::string(compose) + "\"}";
    exchange_.send(200, kJson, body, {}, false);
  }
};

// The base path without its trailing slash, as a person types it, moves
// to the sender's page. The new address is built from the base path alone,
// never from the Host field, which the client chose.
class BaseRequest final : public RouteRequest {
 public:
  using RouteRequest::RouteRequest;
  void start() override {
    const std::string page = settings().basePath + "/";
    exchange_.send(308, kText, "the sender's page is at " + page, "Location: " + page + "\r\n", false);
  }
};

// Liveness: the process answers; the store is never asked.
class HealthRequest final : public RouteRequest {
 public:
  using RouteRequest::RouteRequest;
  void start() override { exchange_.send(200, kText, "ok", {}, false); }
};

// 200 once the store answers; 503 when it fails, or has not answered
// within the ready timeout (the check goes on, and a later request may
// take its outcome).
class ReadyRequest final : public RouteRequest {
 public:
  using RouteRequest::RouteRequest;

  void start() override {
    if (exchange_.stopping()) return refuse(refusals::stopping(), false);
    exchange_.working();
    // Whichever comes first answers; the other finds `answered` set and
    // touches nothing else, since by then this request may be over.
    auto answered = std::make_shared<bool>(false);
    auto timer = std::make_shared<net::steady_timer>(exchange_.loop());
    timer->expires_after(settings().readyTimeout);
    timer->async_wait([this, self = self(), hold = exchange_.hold(), answered, timer](const beast::error_code& ec) {
      if (ec || *answered) return;
      *answered = true;
      if (exchange_.closed()) return;
      refuse(refusals::notReady(settings().readyTimeout.count()), false);
    });
    api_.probe(exchange_, [this, self = self(), hold = exchange_.hold(), answered, timer](const StoreResult<void>& healthy) {
      if (*answered) return;
      *answered = true;
      timer->cancel();
      if (exchange_.closed()) return;
      if (!healthy) return refuse(refusals::notReady(0), false);
      exchange_.send(200, kText, "ready", {}, false);
    });
  }
};

}  // namespace

std::shared_ptr<RouteRequest> startPage(const RouteCall& call) {
  return std::make_shared<FileRequest>(call, "viewer.html");
}
std::shared_ptr<RouteRequest> startAsset(const RouteCall& call) {
  // The pages are served at their own addresses alone, never kept.
  const std::string_view name = call.id.ends_with(".html") ? std::string_view{} : call.id;
  return std::make_shared<FileRequest>(call, name, kKeepForAYear);
}
std::shared_ptr<RouteRequest> startCompose(const RouteCall& call) {
  if (composeMode(call.api.settings()) == Settings::Compose::off) return std::make_shared<FileRequest>(call, "");
  return std::make_shared<FileRequest>(call, "compose.html");
}
std::shared_ptr<RouteRequest> startBase(const RouteCall& call) {
  if (composeMode(call.api.settings()) == Settings::Compose::off) return std::make_shared<FileRequest>(call, "");
  return startRoute<BaseRequest>(call);
}
std::shared_ptr<RouteRequest> startLimits(const RouteCall& call) { return startRoute<LimitsRequest>(call); }
std::shared_ptr<RouteRequest> startHealth(const RouteCall& call) { return startRoute<HealthRequest>(call); }
std::shared_ptr<RouteRequest> startReady(const RouteCall& call) { return startRoute<ReadyRequest>(call); }

}  // namespace vesk::server
