#include "server/http.hpp"

#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/text.hpp"
#include "server/upload.hpp"
#include "server/web_files.hpp"

namespace vesk::server {
namespace {

constexpr std::size_t kIdBytes = 16;  // 128 bits: ids cannot be guessed
constexpr std::size_t kIdLength = 22;  // their unpadded base64url

constexpr const char* kJson = "application/json";
constexpr std::size_t kMaxHeaderFields = 100;

const httplib::Headers& securityHeaders() {
  static const httplib::Headers headers = {
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
       "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
  };
  return headers;
}

void answerJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), kJson);
}

void answerError(httplib::Response& res, int status, std::string_view reason) {
  answerJson(res, status, {{"error", reason}});
}

// A refusal of the open route: a sentence for the person and a word the
// viewer decides by.
void answerRefusal(httplib::Response& res, int status, std::string_view reason, std::string_view code) {
  answerJson(res, status, {{"error", reason}, {"code", code}});
}

constexpr std::string_view kGoneReason =
    "This secret is gone: it has expired, has been viewed as many times as allowed, or never existed.";

// A fresh id from the system's generator, in characters that stand in a
// URL path segment unescaped; nullopt when the generator fails.
std::optional<std::string> newId() {
  std::array<std::uint8_t, kIdBytes> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(got);
  }
  return encodeBase64Url(bytes);
}

bool isIdShaped(std::string_view id) {
  if (id.size() != kIdLength) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string regexEscaped(std::string_view path) {
  std::string out;
  for (const char c : path) {
    if (c == '.') out += '\\';
    out += c;
  }
  return out;
}

// The method as the log shows it; one the client made up is not copied.
std::string_view loggedMethod(std::string_view method) {
  for (const std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    if (method == known) return known;
  }
  return "-";
}

// When the request that the calling worker thread serves began; set before
// routing and read by the logger on the same thread.
thread_local std::optional<std::chrono::steady_clock::time_point> requestStart;

}  // namespace

Service::Service(const Settings& settings, SecretStore& store, std::optional<TokenSet> tokens,
                 Clock clock, LogSink log)
    : settings_(settings),
      store_(store),
      tokens_(std::move(tokens)),
      clock_(std::move(clock)),
      log_(std::move(log)) {}

std::string Service::routeOf(std::string_view path) const {
  const std::string& base = settings_.basePath;
  if (!path.starts_with(base)) return "-";
  const std::string_view rest = path.substr(base.size());
  const auto oneSegmentAfter = [&](std::string_view prefix) {
    return rest.starts_with(prefix) && rest.find('/', prefix.size()) == std::string_view::npos;
  };
  for (const std::string_view fixed : {"/api/cli", "/assets/viewer.js", "/assets/viewer.css", "/healthz"}) {
    if (rest == fixed) return base + std::string(fixed);
  }
  if (oneSegmentAfter("/api/open/") && rest.size() > 10) return base + "/api/open/:id";
  if (oneSegmentAfter("/s/")) return base + "/s/:id";
  return "-";
}

void Service::install(httplib::Server& server) {
  const std::string base = regexEscaped(settings_.basePath);
  const UploadLimits limits{settings_.maxBytes, settings_.maxLifetime};

  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
  // A body over the limit is refused from its Content-Length, before it is
  // read, so an oversized upload costs no memory.
  server.set_payload_max_length(maxRequestBytes(settings_.maxBytes));
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_write_timeout(kReadTimeoutSeconds, 0);
  // Headers and body go out in separate writes; without this, Nagle's
  // algorithm holds the body back until the client's delayed ACK.
  server.set_tcp_nodelay(true);
  // Address reuse only: the library's default also sets SO_REUSEPORT, which
  // would let a second instance bind the same port and take half the
  // requests, to a database of its own.
  server.set_socket_options([](int sock) {
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  server.set_keep_alive_timeout(2);
  server.set_keep_alive_max_count(100);
  server.set_default_headers(securityHeaders());

  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    requestStart = std::chrono::steady_clock::now();
    // The library bounds each header line but not their number; a request
    // with more fields than any client of ours sends is not served.
    if (req.headers.size() > kMaxHeaderFields) {
      res.set_header("Connection", "close");
      answerError(res, 431, "too many header fields");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Every refusal carries a readable reason; one the library made itself
  // (unknown path, oversized body, malformed request) gets a generic one.
  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Handled;
    switch (res.status) {
      case 404: answerError(res, 404, "not found"); break;
      case 413: answerError(res, 413, "request too large"); break;
      case 400: answerError(res, 400, "bad request"); break;
      case 414: answerError(res, 414, "request path too long"); break;
      default: answerError(res, res.status, "request refused"); break;
    }
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    answerError(res, 500, "internal error");
  });

  server.set_logger([this](const httplib::Request& req, const httplib::Response& res) {
    std::string line = rfc3339Millis(systemMillis());
    line += ' ';
    line += loggedMethod(req.method);
    line += ' ';
    line += routeOf(req.path);
    line += ' ';
    line += std::to_string(res.status);
    line += ' ';
    line += std::to_string(res.body.size());
    line += ' ';
    if (requestStart) {
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                              std::chrono::steady_clock::now() - *requestStart)
                              .count();
      line += std::to_string(micros / 1000) + '.' + std::to_string(micros % 1000 / 100) + "ms";
      requestStart.reset();
    } else {
      line += '-';
    }
    log_(line);
  });

  server.Post(base + "/api/cli", [this, limits](const httplib::Request& req, httplib::Response& res) {
    if (tokens_ && !tokens_->accepts(req.get_header_value("Authorization"))) {
      res.set_header("WWW-Authenticate", "Bearer");
      answerError(res, 401, "a valid bearer token is required");
      return;
    }
    auto upload = parseUpload(req.body, limits);
    if (!upload) {
      answerError(res, upload.error().status, upload.error().reason);
      return;
    }
    const auto id = newId();
    if (!id) {
      answerError(res, 500, "no random id available");
      return;
    }
    const std::int64_t now = clock_();
    StoredSecret secret{std::move(upload->blob), now + upload->availableIn * 1000,
                        now + upload->expiresIn * 1000, upload->maxViews, upload->burn};
    // With 128 random bits an id is never drawn twice in practice; were it
    // drawn, the store refuses the second and the uploader sees a failure
    // rather than someone else's secret.
    if (auto stored = store_.put(*id, secret); !stored) {
      log_("storage failure: " + stored.error().message);
      answerError(res, 500, "storage failure");
      return;
    }
    answerJson(res, 201, {{"id", *id}});
  });

  server.Post(base + "/api/open/([^/]+)", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string& id = req.matches[1];
    // A malformed id gets the same answer as an unknown one, so nothing
    // about ids can be learnt by probing.
    if (!isIdShaped(id)) {
      answerRefusal(res, 404, kGoneReason, "gone");
      return;
    }
    auto opening = store_.open(id, clock_());
    if (!opening) {
      log_("storage failure: " + opening.error().message);
      answerRefusal(res, 503,
                    "The service cannot reach its storage right now; no view was counted. "
                    "Try again in a while.",
                    "unavailable");
      return;
    }
    switch (opening->kind) {
      case Opening::Kind::gone: answerRefusal(res, 404, kGoneReason, "gone"); return;
      case Opening::Kind::notYet: {
        const std::string at = rfc3339Seconds(opening->availableAt);
        answerJson(res, 403,
                   {{"error", "This secret cannot be opened before " + at + "; no view was counted."},
                    {"code", "not_yet"},
                    {"available_at", at}});
        return;
      }
      case Opening::Kind::delivered: break;
    }
    // The sealed blob as it is, in a type the library never compresses:
    // random bytes do not shrink, and the viewer reads them as they come.
    res.status = 200;
    res.body.assign(reinterpret_cast<const char*>(opening->blob.data()), opening->blob.size());
    res.set_header("Content-Type", "application/octet-stream");
    res.set_header("Vesk-Views-Left", std::to_string(opening->viewsLeft));
    // Whole seconds, rounded down: the secret is gone by the time shown.
    const std::int64_t expiresAt = opening->expiresAt - opening->expiresAt % 1000;
    res.set_header("Vesk-Expires-At", rfc3339Seconds(expiresAt));
  });

  const auto serveFile = [](std::string_view name, const char* type) {
    return [name, type](const httplib::Request&, httplib::Response& res) {
      const auto bytes = webFile(name);
      if (!bytes) {
        answerError(res, 404, "not found");
        return;
      }
      res.set_content(bytes->data(), bytes->size(), type);
    };
  };
  // The page is the same for every id and reads nothing from the store:
  // loading it counts no view and tells nothing about the secret.
  server.Get(base + "/s/[^/]*", serveFile("viewer.html", "text/html; charset=utf-8"));
  server.Get(base + "/assets/viewer\\.js", serveFile("viewer.js", "text/javascript; charset=utf-8"));
  server.Get(base + "/assets/viewer\\.css", serveFile("viewer.css", "text/css; charset=utf-8"));
  server.Get(base + "/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok", "text/plain; charset=utf-8");
  });
}

}  // namespace vesk::server
