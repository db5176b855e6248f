// The service's own pages: the viewer's page and its assets, liveness and
// readiness.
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
  return "application/octet-stream";
}

// A file compiled into the binary: the page's for the page route, else the
// one its path's last segment names. Sent gzipped to a client that takes it.
class FileRequest final : public RouteRequest {
 public:
  FileRequest(const RouteCall& call, std::string_view name) : RouteRequest(call), name_(name) {}

  void start() override {
    const auto file = webFile(name_);
    if (!file) return refuse(refusals::notFound(), false);
    const bool gzip = request().acceptsGzip() && !file->gzipped.empty();
    std::string extra = "Vary: Accept-Encoding\r\n";
    if (gzip) extra += "Content-Encoding: gzip\r\n";
    exchange_.sendStatic(200, typeOf(name_), gzip ? file->gzipped : file->bytes, extra);
  }

 private:
  std::string_view name_;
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
  const std::string_view path = call.route.path;
  return std::make_shared<FileRequest>(call, path.substr(path.rfind('/') + 1));
}
std::shared_ptr<RouteRequest> startHealth(const RouteCall& call) { return startRoute<HealthRequest>(call); }
std::shared_ptr<RouteRequest> startReady(const RouteCall& call) { return startRoute<ReadyRequest>(call); }

}  // namespace vesk::server
