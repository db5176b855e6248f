#include "server/http/http_server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/secret_bytes.hpp"
#include "common/system.hpp"
#include "common/text.hpp"
#include "server/http/client_address.hpp"
#include "server/http/client_ledger.hpp"
#include "server/http/idle_order.hpp"
#include "server/http/open_key.hpp"
#include "server/http/refusals.hpp"
#include "server/http/request_parser.hpp"
#include "server/http/routes.hpp"
#include "server/http/socket_state.hpp"
#include "server/http/transfer_rate.hpp"
#include "server/http/upload_reader.hpp"
#include "server/time_text.hpp"
#include "server/web_files.hpp"

namespace vesk::server {
namespace {

namespace net = boost::asio;
namespace http = beast::http;
using tcp = net::ip::tcp;
using SteadyTime = std::chrono::steady_clock;

// The first read of a request waits for its first bytes under the idle
// deadline; the header deadline runs from there.
constexpr std::size_t kFirstReadBytes = 4096;
// Room the read buffer has beyond the header bound, for the body's pieces.
constexpr std::size_t kBodyReadBytes = 64 << 10;
// After an answer that closes the connection, what the client still sends
// is read and dropped for a moment, so that the answer is not lost to a
// reset; this bounds that moment.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 << 20;
// How long a listening socket rests when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

constexpr std::string_view kSecurityHeaders =
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n"
    // No other site's window keeps a handle on the viewer, and no other
    // site embeds or loads what it serves.
    "Cross-Origin-Opener-Policy: same-origin\r\n"
    "Cross-Origin-Resource-Policy: same-origin\r\n"
    // The page needs none of the browser's powerful features but writing
    // to the clipboard, for its copy button.
    "Permissions-Policy: accelerometer=(), autoplay=(), camera=(), clipboard-read=(), clipboard-write=(self), "
    "display-capture=(), encrypted-media=(), fullscreen=(), geolocation=(), gyroscope=(), hid=(), "
    "idle-detection=(), magnetometer=(), microphone=(), midi=(), payment=(), picture-in-picture=(), "
    "publickey-credentials-get=(), screen-wake-lock=(), serial=(), usb=(), xr-spatial-tracking=()\r\n";
// Only where the service is reached over https: a browser that saw it keeps
// to https for a year.
constexpr std::string_view kHstsHeader = "Strict-Transport-Security: max-age=31536000\r\n";

constexpr std::string_view kJson = "application/json";

// A fresh id from the system's generator: 128 bits, so ids cannot be
// guessed, in characters that stand in a URL path segment unescaped.
std::optional<std::string> newId() {
  std::array<std::uint8_t, 16> bytes{};
  if (!fillRandom(bytes)) return std::nullopt;
  return encodeBase64Url(bytes);
}

IpAddress ipAddressOf(const net::ip::address& address) {
  if (address.is_v6()) return IpAddress{address.to_v6().to_bytes()};
  return IpAddress{net::ip::make_address_v6(net::ip::v4_mapped, address.to_v4()).to_bytes()};
}

// How often the transfers in flight are weighed against the minimum rate,
// and the kernel's queues of finished answers looked at.
Millis watchPeriod(const Settings& settings) { return std::min(Millis(1000), settings.rateWindow / 4); }

// The method as the log shows it; one the client made up is not copied.
std::string_view loggedMethod(std::string_view method) {
  for (const std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    if (method == known) return known;
  }
  return "-";
}

// A client over its share may store again once one of its secrets is
// opened, deleted or expires, which the service cannot foresee: it is told
// to look again in a minute.
constexpr std::int64_t kClientFullRetrySeconds = 60;

Refusal refusalOf(const StoreFailure& failure) {
  switch (failure.kind) {
    case StoreFault::full: return refusals::storageFull();
    case StoreFault::unavailable: return refusals::storageUnavailable();
    default: return refusals::storageFailed();
  }
}

// Whether a Transfer-Encoding value is the one coding this service reads.
bool isChunkedAlone(std::string_view value) { return equalsIgnoringCase(trimBlanks(value), "chunked"); }

class Connection;

}  // namespace

struct HttpServer::Impl {
  Impl(const Settings& s, SecretStore& st, std::optional<TokenSet> t, LogSink l, Metrics& m)
      : settings(s),
        store(st),
        tokens(std::move(t)),
        log(std::move(l)),
        metrics(m),
        ledger({s.maxBufferedBytes, s.maxClientBufferedBytes, s.maxClientUploads}),
        minimumRate(s.minTransferRate, s.rateWindow),
        workers(s.storeWorkers) {}
  // Connections that handlers still hold die with the event loop, after the
  // timers they would touch.
  ~Impl() { finished = true; }

  void accept(tcp::acceptor& from, bool forMetrics);
  void onAccept(const beast::error_code& ec, tcp::socket socket, tcp::acceptor& from, bool forMetrics);
  void waitForSignal();
  void reload();
  void beginStop(std::string_view why);
  void forceAll();
  void maybeFinish();
  void watch();
  // Memory for `client`'s uploads and answers, within its share and the
  // total.
  bool reserve(const std::string& client, std::uint64_t bytes) {
    if (!ledger.reserve(client, bytes)) return false;
    metrics.buffered(ledger.buffered());
    return true;
  }
  void release(const std::string& client, std::uint64_t bytes) {
    ledger.release(client, bytes);
    metrics.buffered(ledger.buffered());
  }
  // Asks the store whether it answers, and calls `then` with the outcome
  // on the event loop's thread.
  void probe(std::function<void(const StoreResult<void>&)> then);

  Settings settings;
  SecretStore& store;
  std::optional<TokenSet> tokens;
  LogSink log;
  Metrics& metrics;

  // Bookkeeping of the connections; declared before the I/O objects so that
  // it outlives every handler those may still hold.
  std::unordered_set<Connection*> connections;
  std::size_t live = 0;  // connections not yet closed: those still to be destroyed do not count
  std::unordered_map<std::string, std::size_t> perClient;  // connections by peer address
  IdleOrder<Connection> idle;
  ClientLedger ledger;
  MinimumRate minimumRate;
  SteadyTime::time_point nextForget{};
  bool stopping = false;
  bool finished = false;

  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  tcp::acceptor metricsAcceptor{ioc};
  net::signal_set signals{ioc};
  net::steady_timer shutdownTimer{ioc};
  net::steady_timer acceptPause{ioc};
  net::steady_timer watchTimer{ioc};
  net::thread_pool workers;
  // Readiness checks: one at a time, on a thread of its own so that busy
  // workers cannot hold it up; a request that comes while one runs waits
  // for its outcome (each no longer than the ready timeout).
  net::thread_pool prober{1};
  bool probing = false;
  std::vector<std::function<void(const StoreResult<void>&)>> probeWaiters;
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(HttpServer::Impl& server, tcp::socket socket, const IpAddress& peer, std::string peerKey,
             bool forMetrics)
      : server_(server),
        stream_(std::move(socket)),
        buffer_(server.settings.maxHeaderBytes + kBodyReadBytes),
        peerAddress_(peer),
        peer_(std::move(peerKey)),
        client_(peer_),
        forMetrics_(forMetrics) {
    server_.connections.insert(this);
    ++server_.live;
    ++server_.perClient[peer_];
    server_.metrics.connections(static_cast<std::int64_t>(server_.connections.size()));
  }

  ~Connection() {
    server_.release(client_, reserved_);
    server_.idle.leave(idlePlace_);
    if (phase_ != Phase::closed) --server_.live;
    server_.connections.erase(this);
    server_.metrics.connections(static_cast<std::int64_t>(server_.connections.size()));
    if (const auto found = server_.perClient.find(peer_); found != server_.perClient.end()) {
      if (--found->second == 0) server_.perClient.erase(found);
    }
    server_.maybeFinish();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() { waitForRequest(); }

  // The server stops: a connection between requests or in the middle of a
  // header block goes at once; one with a request in flight finishes it.
  void stopRequested() {
    if (phase_ == Phase::waiting || phase_ == Phase::header) close();
  }

  // The table is full and this connection has done nothing useful for
  // longest: it makes room for a new one.
  void evict() {
    server_.metrics.evicted(phase_ == Phase::header ? Metrics::Evicted::header : Metrics::Evicted::idle);
    close();
  }

  // Weighs a body or an answer in flight against the minimum rate, and
  // gives back what the kernel's queue no longer holds of a finished
  // answer. Called by the server's watch, every watchPeriod().
  void watch(SteadyTime::time_point now) {
    const bool moving = phase_ == Phase::body || phase_ == Phase::writing;
    if (!moving && (reserved_ == 0 || phase_ == Phase::working || phase_ == Phase::closed)) return;
    const auto progress = socketProgress(stream_.socket().native_handle());
    if (!progress) return;
    if (phase_ == Phase::body) {
      // Bytes the server has not read yet are its own delay, not the client's.
      if (!server_.minimumRate.keeps(rateWindow_, now, progress->received, progress->unread == 0)) {
        return tooSlow(Metrics::Slow::body);
      }
    } else if (phase_ == Phase::writing) {
      // With nothing in the queue, the client waits for the server.
      if (!server_.minimumRate.keeps(rateWindow_, now, progress->acked, progress->unacked > 0)) {
        return tooSlow(Metrics::Slow::answer);
      }
    } else if (progress->unacked < reserved_) {
      server_.release(client_, reserved_ - progress->unacked);
      reserved_ = progress->unacked;
    }
  }

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    --server_.live;
    server_.idle.leave(idlePlace_);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  enum class Phase { waiting, header, body, working, writing, lingering, closed };

  auto self() { return shared_from_this(); }

  const Settings& settings() const { return server_.settings; }

  // Runs `work` on a worker thread and `then` with its result back on the
  // connection's thread. The worker never owns the connection when it lets
  // go of its handler: its reference moves back to the event loop with the
  // result, so the connection is always destroyed there, where its
  // bookkeeping lives. `work` and `then` must not hold the connection
  // themselves (`then` is only ever run, and destroyed, on the loop).
  template <class Work, class Then>
  void onWorker(Work work, Then then) {
    // The guard keeps the event loop running while the worker has the call,
    // so that a stop waits for its answer.
    net::post(server_.workers, [self = self(), &ioc = server_.ioc, guard = net::make_work_guard(server_.ioc),
                                work = std::move(work), then = std::move(then)]() mutable {
      auto result = work();
      net::post(ioc, [self = std::move(self), then = std::move(then), result = std::move(result)]() mutable {
        then(std::move(result));
      });
      guard.reset();
    });
  }

  bool reserve(std::uint64_t bytes) {
    if (!server_.reserve(client_, bytes)) return false;
    reserved_ += bytes;
    return true;
  }
  // Gives back what the request holds, but for what the kernel still
  // queues of its answer: that stays counted against the client until the
  // client has taken it (watch()), so that answers left unread in the
  // kernel cost their client's share rather than everyone's memory.
  void releaseAll() {
    std::uint64_t queued = 0;
    if (phase_ == Phase::writing) {
      if (const auto progress = socketProgress(stream_.socket().native_handle())) {
        queued = std::min<std::uint64_t>(reserved_, progress->unacked);
      }
    }
    server_.release(client_, reserved_ - queued);
    reserved_ = queued;
  }

  void tooSlow(Metrics::Slow phase) {
    server_.metrics.tooSlow(phase);
    close();
  }

  // An answer cut short is reset rather than closed in order: what it left
  // in the kernel's queue is worth nothing, and would be kept there, and
  // sent, long after the socket is closed.
  void resetIfCut(bool reset) {
    if (resetArmed_ == reset) return;
    resetArmed_ = reset;
    resetOnClose(stream_.socket().native_handle(), reset);
  }

  // ---- Reading a request

  void waitForRequest() {
    if (phase_ == Phase::closed) return;
    if (server_.stopping) return close();
    phase_ = Phase::waiting;
    resetIfCut(false);
    server_.idle.enter(this, idlePlace_);
    if (buffer_.size() > 0) return readHeader();
    // An upload's pieces grew the buffer; an idle connection keeps little.
    if (buffer_.capacity() > 2 * kFirstReadBytes) buffer_.shrink_to_fit();
    // The first request must begin within the header deadline, later ones
    // within the idle deadline.
    stream_.expires_after(firstRequest_ ? settings().headerTimeout : settings().idleTimeout);
    stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                            [self = self()](const beast::error_code& ec, std::size_t n) {
                              if (ec) {
                                // A client that closes between requests is done, not dropped.
                                if (ec == beast::error::timeout) self->server_.metrics.dropped(Metrics::Dropped::idle);
                                return self->close();
                              }
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    phase_ = Phase::header;
    firstRequest_ = false;
    started_ = SteadyTime::now();
    parser_.emplace(settings().maxHeaderBytes, settings().maxHeaderFields);
    route_ = Route{};
    stream_.expires_after(settings().headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = self()](const beast::error_code& ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(const beast::error_code& ec) {
    if (phase_ == Phase::closed) return;
    server_.idle.leave(idlePlace_);
    if (ec) return headerFailed(ec);
    RequestParser& request = *parser_;
    keepAlive_ = request.keep_alive();
    takeClient();

    // Ambiguous framing is refused rather than guessed at: a second reading
    // of the same bytes (by a proxy in front, say) could see another request.
    if (const auto& coding = request.transferEncoding(); coding && !isChunkedAlone(*coding)) {
      return refuse(refusals::unknownTransferCoding(), true);
    }
    if (request.hasContentEncoding() && request.hasBody()) return refuse(refusals::compressedBody(), true);

    if (forMetrics_) return serveMetrics();
    route_ = routeOf(settings().basePath, request.target());
    if (route_.kind == RouteKind::none || !request.target().starts_with('/')) {
      return refuse(refusals::notFound(), request.hasBody());
    }
    const http::verb method = request.method();
    const bool post = method == http::verb::post;
    const bool read = method == http::verb::get || method == http::verb::head;
    const bool remove = method == http::verb::delete_;
    const bool wantsPost =
        route_.kind == RouteKind::upload || route_.kind == RouteKind::open || route_.kind == RouteKind::openKey;
    const bool allowed = wantsPost ? post : route_.kind == RouteKind::secret ? read || remove : read;
    if (!allowed) {
      return refuse(refusals::methodNotAllowed(route_.allowed), request.hasBody(),
                    "Allow: " + std::string(route_.allowed) + "\r\n");
    }
    if (route_.kind == RouteKind::upload) return beginUpload();
    if (request.hasBody()) return refuse(refusals::unexpectedBody(), true);
    switch (route_.kind) {
      case RouteKind::open: return serveOpen();
      case RouteKind::openKey: return serveKey();
      case RouteKind::secret: return remove ? serveRemove() : serveState();
      case RouteKind::page: return serveFile("viewer.html", "text/html; charset=utf-8");
      case RouteKind::script: return serveFile("viewer.js", "text/javascript; charset=utf-8");
      case RouteKind::style: return serveFile("viewer.css", "text/css; charset=utf-8");
      case RouteKind::health: return send(200, "text/plain; charset=utf-8", "ok", {}, false);
      case RouteKind::ready: return serveReady();
      default: return refuse(refusals::notFound(), false);
    }
  }

  void headerFailed(const beast::error_code& ec) {
    // A client that went away or ran out of time gets nothing: there is no
    // request to answer.
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::operation_aborted || ec == net::error::connection_reset ||
        ec == http::error::partial_message) {
      if (phase_ != Phase::closed) server_.metrics.dropped(Metrics::Dropped::header);
      return close();
    }
    RequestParser& request = *parser_;
    if (ec == http::error::header_limit) {
      return refuse(request.tooManyFields() ? refusals::tooManyFields(settings().maxHeaderFields)
                                            : refusals::headerTooLarge(settings().maxHeaderBytes),
                    true);
    }
    if (ec == http::error::multiple_content_length) return refuse(refusals::conflictingLength(), true);
    if (ec == http::error::bad_content_length && request.transferEncoding()) {
      return refuse(refusals::lengthAndCoding(), true);
    }
    if (ec == http::error::bad_transfer_encoding) {
      return refuse(request.sawContentLength() ? refusals::lengthAndCoding() : refusals::unknownTransferCoding(),
                    true);
    }
    return refuse(refusals::malformedRequest(), true);
  }

  // The request's client, for its share of memory: the peer, or the
  // address a trusted proxy forwards for. Behind a proxy one connection
  // carries many clients' requests in turn, so each request has its own.
  void takeClient() {
    std::string client = peer_;
    if (!settings().trustedProxies.empty()) {
      client = clientKey(clientAddress(peerAddress_, settings().trustedProxies, parser_->forwardedFor(),
                                       parser_->forwarded()));
    }
    // What the last answer still held in the kernel's queue is let go of
    // here: the new request is counted afresh.
    server_.release(client_, reserved_);
    reserved_ = 0;
    client_ = std::move(client);
  }

  // ---- Upload

  void beginUpload() {
    RequestParser& request = *parser_;
    // Authorization comes before the body: without a valid token, not one
    // byte of it is read.
    const auto& header = request.authorization();
    const bool given = header.has_value();
    const bool accepted = !server_.tokens || (given && server_.tokens->accepts(*header));
    // On a token instance the pace of uploads is the token's: its holder
    // may upload from many addresses, or share one with others.
    const std::string uploader = server_.tokens && accepted ? TokenSet::clientName(*header) : client_;
    owner_ = ownerOf(uploader);
    request.wipeAuthorization();
    if (!accepted) {
      return refuse(given ? refusals::tokenNotAccepted() : refusals::tokenRequired(), true,
                    "WWW-Authenticate: Bearer\r\n");
    }
    if (const auto wait = server_.ledger.takeUpload(uploader, SteadyTime::now())) {
      const auto seconds = std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(*wait).count());
      return refuse(refusals::tooManyUploads(settings().maxClientUploads, seconds), true,
                    "Retry-After: " + std::to_string(seconds) + "\r\n");
    }

    const std::uint64_t maxBlob = settings().maxBytes;
    const std::uint64_t maxBody = maxRequestBytes(maxBlob);
    if (const auto length = request.contentLength()) {
      // Refused from its length, before any of it is read. Memory is not
      // claimed from the length, which costs a client nothing to declare:
      // the reader claims it piece by piece as the blob's bytes arrive.
      if (*length > maxBody) return refuse(refusals::uploadTooLarge(*length / 4 * 3, maxBlob), true);
    } else {
      // Chunked: the raw bytes are bounded as they arrive.
      request.body_limit(maxBody);
    }

    upload_ = std::make_unique<UploadReader>(
        UploadBounds{maxBlob, settings().maxLifetime}, [this](std::uint64_t capacity) {
          return capacity <= reserved_ || reserve(capacity - reserved_);
        });
    request.setBodySink([this](std::string_view piece) {
      if (auto refusal = upload_->feed(piece)) {
        bodyRefusal_ = std::move(*refusal);
        return false;
      }
      return true;
    });

    if (request.expectsContinue()) {
      phase_ = Phase::writing;
      rateWindow_ = {};
      stream_.expires_after(settings().sendTimeout);
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                       [self = self()](const beast::error_code& ec, std::size_t) {
                         if (ec) return self->close();
                         self->readBody();
                       });
      return;
    }
    readBody();
  }

  void readBody() {
    phase_ = Phase::body;
    rateWindow_ = {};
    stream_.expires_after(settings().bodyTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = self()](const beast::error_code& ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(const beast::error_code& ec) {
    if (phase_ == Phase::closed) return;
    if (ec) {
      upload_.reset();
      releaseAll();
      if (parser_->bodyStopped() && bodyRefusal_) return refuse(*std::exchange(bodyRefusal_, std::nullopt), true);
      if (ec == http::error::body_limit) return refuse(refusals::secretTooLarge(settings().maxBytes), true);
      server_.metrics.dropped(Metrics::Dropped::body);
      return close();
    }
    auto upload = upload_->finish();
    upload_.reset();
    if (!upload) {
      releaseAll();
      return refuse(upload.error(), false);
    }
    storeSecret(std::move(*upload), 0);
  }

  void storeSecret(NewSecret secret, int attempt) {
    phase_ = Phase::working;
    const auto id = newId();
    if (!id) {
      server_.log("vesk-server: no random id available");
      releaseAll();
      return refuse(refusals::storageFailed(), false);
    }
    secret.owner = owner_;
    auto shared = std::make_shared<NewSecret>(std::move(secret));
    onWorker([&store = server_.store, id = *id, shared] { return store.put(id, *shared); },
             [this, self = self(), id = *id, shared, attempt](StoreResult<void> stored) mutable {
               if (phase_ == Phase::closed) return;
               // With 128 random bits an id is not drawn twice in practice;
               // were it, the store refuses it and another is drawn.
               if (!stored && stored.error().kind == StoreFault::conflict && attempt == 0) {
                 return storeSecret(std::move(*shared), 1);
               }
               shared.reset();
               releaseAll();
               if (!stored) {
                 server_.log("storage failure: " + stored.error().message);
                 if (stored.error().kind == StoreFault::clientFull) {
                   return refuse(refusals::clientStorageFull(settings().maxClientStoredBytes, kClientFullRetrySeconds),
                                 false, "Retry-After: " + std::to_string(kClientFullRetrySeconds) + "\r\n");
                 }
                 return refuse(refusalOf(stored.error()), false);
               }
               server_.metrics.upload(Metrics::Upload::stored);
               send(201, kJson, "{\"id\":\"" + id + "\"}", {}, false);
             });
  }

  // ---- Open, in two steps

  // The first step: a view is leased under a key and a ticket drawn for
  // this open, and the blob goes out encrypted under that key. Nothing is
  // counted here; what was sent is of no use without the key.
  void serveOpen() {
    // A malformed id gets the same answer as an unknown one, so nothing
    // about ids can be learnt by probing.
    if (!isIdShaped(route_.id)) return refuse(refusals::gone(), false);
    auto drawn = OpenKey::draw();
    auto terms = drawn ? drawn->terms() : std::nullopt;
    if (!terms) {
      server_.log("vesk-server: no random key available for an open");
      releaseAll();
      return refuse(refusals::storageFailed(), false);
    }
    auto key = std::make_shared<const OpenKey>(std::move(*drawn));
    phase_ = Phase::working;
    onWorker([&store = server_.store, id = std::string(route_.id), terms = std::move(*terms)] {
               return store.open(id, terms);
             },
             [this, self = self(), key](StoreResult<Opening> opening) {
               if (phase_ == Phase::closed) {
                 if (opening && opening->kind == Opening::Kind::leased) giveBack(opening->view);
                 return;
               }
               if (!opening) {
                 releaseAll();
                 return refuseStoreFailure(opening.error());
               }
               switch (opening->kind) {
                 case Opening::Kind::gone: releaseAll(); return refuse(refusals::gone(), false);
                 case Opening::Kind::notYet:
                   releaseAll();
                   return refuse(refusals::notYet(rfc3339Seconds(opening->availableAt)), false);
                 case Opening::Kind::busy: {
                   releaseAll();
                   const Refusal refusal = refusals::inUse(retryAfter(opening->busyUntil));
                   return refuse(refusal, false, "Retry-After: " + std::to_string(refusal.retryAfter) + "\r\n");
                 }
                 case Opening::Kind::leased: return beginAnswer(std::move(opening->view), key);
               }
             });
  }

  // Whole seconds worth waiting before trying a secret in use again: until
  // its first lease runs out, but a lease given back frees it at once, so
  // the wait is short.
  static std::int64_t retryAfter(std::int64_t busyUntil) {
    const std::int64_t left = (busyUntil - systemMillis() + 999) / 1000;
    return std::clamp<std::int64_t>(left, 1, 5);
  }

  void beginAnswer(LeasedView view, std::shared_ptr<const OpenKey> key) {
    // The answer's room is claimed once the blob's size is known, so that a
    // small secret claims little: its pieces in flight and what the
    // kernel's queue holds of it. Without room the lease goes back at once
    // (it counted nothing) and the client is told the service is busy.
    const std::uint64_t needed = answerMemoryFor(view.size, settings().sendBufferBytes);
    if (!reserve(needed)) {
      giveBack(view);
      return refuse(refusals::busy(), false);
    }

    view_ = std::move(view);
    answerKey_ = std::move(key);
    renewedAt_ = SteadyTime::now();
    piecesRead_ = piecesWritten_ = 0;
    reading_ = writing_ = false;
    startAnswer(200, "application/octet-stream", view_->size,
                "Vesk-Open-Ticket: " + answerKey_->ticketText() + "\r\nVesk-Key-Path: " + settings().basePath +
                    "/api/open/" + view_->id + "/key\r\nVesk-Views-Left: " +
                    std::to_string(view_->viewsLeft) + "\r\nVesk-Expires-At: " +
                    rfc3339Seconds(view_->expiresAt, Second::containing) + "\r\nVesk-Lease-Expires-At: " +
                    rfc3339Seconds(view_->leaseUntil, Second::containing) + "\r\n",
                false);
    headSent_ = false;
    readPiece();
  }

  // Reads ahead of the writes, up to kAnswerPieces pieces in memory; each
  // piece is encrypted under the open's key on the worker, off the loop.
  void readPiece() {
    if (reading_ || piecesRead_ >= view_->chunkCount || piecesRead_ - piecesWritten_ >= kAnswerPieces) return;
    reading_ = true;
    const std::size_t index = piecesRead_;
    auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(pieces_[index % kAnswerPieces]));
    onWorker(
        [&store = server_.store, view = *view_, index, buffer, key = answerKey_]() -> StoreResult<void> {
          auto got = store.readChunk(view, index, *buffer);
          if (got && !key->apply(std::uint64_t{index} * kBlobChunkBytes, *buffer)) {
            return std::unexpected(StoreFailure{StoreFault::internal, "open: the answer's cipher failed"});
          }
          return got;
        },
        [this, self = self(), index, buffer](StoreResult<void> got) {
          reading_ = false;
          pieces_[index % kAnswerPieces] = std::move(*buffer);
          if (!view_) return;
          if (phase_ == Phase::closed) return abortAnswer();
          if (!got) {
            server_.log("storage failure: " + got.error().message);
            return abortAnswer();
          }
          ++piecesRead_;
          writePiece();
          readPiece();
        });
  }

  void writePiece() {
    if (writing_ || piecesWritten_ >= piecesRead_) return;
    writing_ = true;
    const auto& piece = pieces_[piecesWritten_ % kAnswerPieces];
    std::array<net::const_buffer, 2> buffers{net::buffer(head_.data(), headSent_ ? 0 : head_.size()),
                                             net::buffer(piece.data(), piece.size())};
    headSent_ = true;
    net::async_write(stream_, buffers, [self = self()](const beast::error_code& ec, std::size_t) {
      self->onPieceWritten(ec);
    });
  }

  void onPieceWritten(const beast::error_code& ec) {
    writing_ = false;
    if (ec || phase_ == Phase::closed) return abortAnswer();
    ++piecesWritten_;
    renewWhileTaken();
    if (piecesWritten_ < view_->chunkCount) {
      writePiece();
      readPiece();
      return;
    }
    // Every byte went out; the lease now waits for the key to be asked for.
    server_.metrics.open(Metrics::Open::sent);
    endAnswer();
    releaseAll();
    logRequest();
    if (closeAfter_) return linger();
    waitForRequest();
  }

  // A slow client keeps its lease while it takes the answer: the lease is
  // renewed once a third of it has passed, so that it still has most of a
  // lease left for the key when the last byte arrives.
  void renewWhileTaken() {
    const auto now = SteadyTime::now();
    if (now - renewedAt_ < settings().openLease / 3) return;
    renewedAt_ = now;
    net::post(server_.workers, [&store = server_.store, log = server_.log, view = *view_] {
      if (auto renewed = store.renew(view); !renewed) log("storage failure: " + renewed.error().message);
    });
  }

  void endAnswer() {
    view_.reset();
    answerKey_.reset();
    for (auto& piece : pieces_) piece = {};
  }

  // The answer did not go out whole: the view is given back at once, and
  // its key is forgotten.
  void abortAnswer() {
    if (!view_) return;
    server_.metrics.open(Metrics::Open::givenBack);
    if (headSent_) server_.metrics.dropped(Metrics::Dropped::answer);
    giveBack(*view_);
    endAnswer();
    if (!headSent_) {
      releaseAll();
      return refuse(refusals::storageFailed(), true);
    }
    status_ = 0;  // logged as cut off
    logRequest();
    close();
  }

  void giveBack(const LeasedView& view) {
    // Nothing waits for it; a failure is logged, and a lease left in place
    // runs out and is given back by the sweep.
    net::post(server_.workers, [&store = server_.store, log = server_.log, view] {
      if (auto given = store.giveBack(view); !given) log("storage failure: " + given.error().message);
    });
  }

  // The second step: the client has every byte and asks for the key with
  // its ticket. Here, and only here, the view is counted, durably, before
  // the key is answered.
  void serveKey() {
    RequestParser& request = *parser_;
    const auto ticket = request.openTicket() ? PresentedTicket::read(*request.openTicket()) : std::nullopt;
    request.wipeOpenTicket();
    if (!ticket) return refuse(refusals::badTicket(), false);
    const auto digest = ticket->digest();
    if (!digest) {
      server_.log("vesk-server: the digest of a ticket failed");
      return refuse(refusals::storageFailed(), false);
    }
    if (!isIdShaped(route_.id)) return refuse(refusals::ticketUnknown(), false);
    phase_ = Phase::working;
    onWorker([&store = server_.store, id = std::string(route_.id), digest = *digest] {
               return store.release(id, digest);
             },
             [this, self = self(), ticket = *ticket](StoreResult<Release> release) {
               if (phase_ == Phase::closed) return;
               if (!release) {
                 return refuseStoreFailure(release.error());
               }
               if (release->kind == Release::Kind::unknown) return refuse(refusals::ticketUnknown(), false);
               auto key = ticket.unmask(release->maskedKey);
               wipeString(release->maskedKey);
               if (!key) {
                 server_.log("vesk-server: a released key could not be unmasked");
                 return refuse(refusals::storageFailed(), false);
               }
               server_.metrics.open(Metrics::Open::delivered);
               std::string body = "{\"key\":\"" + encodeBase64Url(*key) + "\",\"views_left\":" +
                                  std::to_string(release->viewsLeft) + ",\"expires_at\":\"" +
                                  rfc3339Seconds(release->expiresAt, Second::containing) + "\"}";
               wipeBytes(*key);
               send(200, kJson, std::move(body), {}, false);
             });
  }

  // ---- What is known of a secret, and its deletion

  void serveState() {
    if (!isIdShaped(route_.id)) return refuse(refusals::gone(), false);
    phase_ = Phase::working;
    onWorker([&store = server_.store, id = std::string(route_.id)] { return store.state(id); },
             [this, self = self()](StoreResult<SecretState> state) {
               if (phase_ == Phase::closed) return;
               if (!state) {
                 return refuseStoreFailure(state.error());
               }
               if (state->kind == SecretState::Kind::gone) return refuse(refusals::gone(), false);
               send(200, kJson, stateBody(*state), {}, false);
             });
  }

  static std::string stateBody(const SecretState& state) {
    const std::string_view word = state.kind == SecretState::Kind::ready    ? "ready"
                                  : state.kind == SecretState::Kind::notYet ? "not_yet"
                                                                            : "in_use";
    std::string body = "{\"state\":\"" + std::string(word) + "\",\"views_left\":" +
                       std::to_string(state.viewsLeft) + ",\"expires_at\":\"" +
                       rfc3339Seconds(state.expiresAt, Second::containing) + "\",\"available_at\":\"" +
                       rfc3339Seconds(state.availableAt) + "\"";
    if (state.kind == SecretState::Kind::busy) body += ",\"retry_after\":" + std::to_string(retryAfter(state.busyUntil));
    body += '}';
    return body;
  }

  void serveRemove() {
    if (!isIdShaped(route_.id)) return refuse(refusals::gone(), false);
    phase_ = Phase::working;
    onWorker([&store = server_.store, id = std::string(route_.id)] { return store.remove(id); },
             [this, self = self()](StoreResult<bool> removed) {
               if (phase_ == Phase::closed) return;
               if (!removed) {
                 return refuseStoreFailure(removed.error());
               }
               if (!*removed) return refuse(refusals::gone(), false);
               send(204, kJson, {}, {}, false);
             });
  }

  // ---- Readiness

  // 200 once the store answers; 503 when it fails, or has not answered
  // within the ready timeout (the check goes on, and a later request may
  // take its outcome).
  void serveReady() {
    if (server_.stopping) return refuse(refusals::stopping(), false);
    phase_ = Phase::working;
    auto answered = std::make_shared<bool>(false);
    auto timer = std::make_shared<net::steady_timer>(server_.ioc);
    timer->expires_after(settings().readyTimeout);
    timer->async_wait([this, self = self(), answered, timer](const beast::error_code& ec) {
      if (ec || *answered) return;
      *answered = true;
      if (phase_ == Phase::closed) return;
      refuse(refusals::notReady(settings().readyTimeout.count()), false);
    });
    server_.probe([this, self = self(), answered, timer](const StoreResult<void>& healthy) {
      if (*answered) return;
      *answered = true;
      timer->cancel();
      if (phase_ == Phase::closed) return;
      if (!healthy) return refuse(refusals::notReady(0), false);
      send(200, "text/plain; charset=utf-8", "ready", {}, false);
    });
  }

  // ---- Files

  void serveFile(std::string_view name, std::string_view type) {
    const auto file = webFile(name);
    if (!file) return refuse(refusals::notFound(), false);
    const bool gzip = parser_->acceptsGzip() && !file->gzipped.empty();
    std::string extra = "Vary: Accept-Encoding\r\n";
    if (gzip) extra += "Content-Encoding: gzip\r\n";
    sendStatic(200, type, gzip ? file->gzipped : file->bytes, extra);
  }

  // ---- Metrics, on their own address

  void serveMetrics() {
    RequestParser& request = *parser_;
    const std::string_view path = request.target().substr(0, request.target().find('?'));
    route_ = Route{RouteKind::none, {}, "/metrics", "GET, HEAD"};
    if (path != "/metrics") {
      route_.pattern = "-";
      return refuse(refusals::notFound(), request.hasBody());
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      return refuse(refusals::methodNotAllowed(route_.allowed), request.hasBody(),
                    "Allow: " + std::string(route_.allowed) + "\r\n");
    }
    if (request.hasBody()) return refuse(refusals::unexpectedBody(), true);
    phase_ = Phase::working;
    onWorker([&store = server_.store] { return store.usage(); },
             [this, self = self()](StoreResult<Usage> usage) {
               if (phase_ == Phase::closed) return;
               send(200, "text/plain; version=0.0.4; charset=utf-8",
                    server_.metrics.render(usage ? std::optional<Usage>(*usage) : std::nullopt), {}, false);
             });
  }

  // ---- Answers

  // A store call failed: the log says why, the client gets the refusal of
  // its kind.
  void refuseStoreFailure(const StoreFailure& failure) {
    server_.log("storage failure: " + failure.message);
    refuse(refusalOf(failure), false);
  }

  static std::string statusLine(int status) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  }

  void refuse(const Refusal& refusal, bool closeAfter, std::string extra = {}) {
    if (refusal.status == 503 && extra.empty()) extra = "Retry-After: 1\r\n";
    server_.metrics.refusal(refusal.code);
    const bool failed = refusal.status >= 500 && refusal.code != "busy";
    if (route_.kind == RouteKind::upload) {
      server_.metrics.upload(failed ? Metrics::Upload::failed : Metrics::Upload::refused);
    } else if (route_.kind == RouteKind::open || route_.kind == RouteKind::openKey) {
      if (refusal.code == "gone") server_.metrics.open(Metrics::Open::gone);
      else if (refusal.code == "not_yet") server_.metrics.open(Metrics::Open::notYet);
      else if (refusal.code == "in_use") server_.metrics.open(Metrics::Open::inUse);
      else if (refusal.code == "ticket_unknown") server_.metrics.open(Metrics::Open::ticketUnknown);
      else server_.metrics.open(failed ? Metrics::Open::failed : Metrics::Open::refused);
    }
    send(refusal.status, kJson, refusalBody(refusal), extra, closeAfter);
  }

  // An answer's head, and its bookkeeping: the body is the caller's to send,
  // under one deadline for the whole answer.
  void startAnswer(int status, std::string_view type, std::uint64_t length, std::string_view extra,
                   bool closeAfter) {
    closeAfter_ = closeAfter || !keepAlive_ || server_.stopping;
    head_ = statusLine(status);
    head_ += kSecurityHeaders;
    if (settings().hsts) head_ += kHstsHeader;
    // A 204 has no body, and says nothing of one.
    if (status != 204) {
      head_ += "Content-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    }
    head_ += extra;
    if (closeAfter_) head_ += "Connection: close\r\n";
    head_ += "\r\n";
    status_ = status;
    answerBytes_ = length;
    phase_ = Phase::writing;
    rateWindow_ = {};
    resetIfCut(true);
    stream_.expires_after(settings().sendTimeout);
  }
  void send(int status, std::string_view type, std::string body, std::string_view extra, bool closeAfter) {
    ownedBody_ = std::move(body);
    sendStatic(status, type, ownedBody_, extra, closeAfter);
  }

  // Sends an answer whose body outlives the write (static data, or
  // ownedBody_).
  void sendStatic(int status, std::string_view type, std::string_view body, std::string_view extra,
                  bool closeAfter = false) {
    if (phase_ == Phase::closed) return;
    const bool head = parser_ && parser_->method() == http::verb::head;
    startAnswer(status, type, body.size(), extra, closeAfter);
    std::array<net::const_buffer, 2> buffers{net::buffer(head_.data(), head_.size()),
                                             net::buffer(body.data(), head ? 0 : body.size())};
    net::async_write(stream_, buffers, [self = self()](const beast::error_code& ec, std::size_t) {
      // An answer may carry a key.
      wipeString(self->ownedBody_);
      if (ec) return self->close();
      self->logRequest();
      if (self->closeAfter_) return self->linger();
      self->waitForRequest();
    });
  }

  // Closes after an answer: our side first, then what the client still
  // sends is read and dropped for a moment, so that a client still sending
  // a refused body reads the answer instead of a reset.
  void linger() {
    phase_ = Phase::lingering;
    resetIfCut(false);
    // Done: it may give way to a new connection as an idle one would.
    server_.idle.enter(this, idlePlace_);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    buffer_.clear();
    drain(0);
  }

  void drain(std::size_t dropped) {
    if (dropped >= kLingerBytes) return close();
    stream_.async_read_some(buffer_.prepare(kFirstReadBytes),
                            [self = self(), dropped](const beast::error_code& ec, std::size_t n) {
                              if (ec) return self->close();
                              self->buffer_.consume(self->buffer_.size());
                              self->drain(dropped + n);
                            });
  }

  Metrics::Route metricsRoute() const {
    if (forMetrics_) return Metrics::Route::metrics;
    switch (route_.kind) {
      case RouteKind::upload: return Metrics::Route::upload;
      case RouteKind::open: return Metrics::Route::open;
      case RouteKind::openKey: return Metrics::Route::openKey;
      case RouteKind::secret: return Metrics::Route::secret;
      case RouteKind::page: return Metrics::Route::page;
      case RouteKind::script:
      case RouteKind::style: return Metrics::Route::asset;
      case RouteKind::health: return Metrics::Route::health;
      case RouteKind::ready: return Metrics::Route::ready;
      default: return Metrics::Route::other;
    }
  }

  void logRequest() {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyTime::now() - started_).count();
    server_.metrics.request(metricsRoute(), static_cast<double>(micros) / 1e6);
    std::string line = rfc3339Millis(systemMillis());
    line += ' ';
    line += parser_ ? loggedMethod(parser_->methodText()) : "-";
    line += ' ';
    line += route_.pattern.empty() ? "-" : route_.pattern;
    line += ' ';
    line += status_ == 0 ? std::string("cut") : std::to_string(status_);
    line += ' ';
    line += std::to_string(answerBytes_);
    line += ' ';
    line += std::to_string(micros / 1000) + '.' + std::to_string(micros % 1000 / 100) + "ms";
    server_.log(line);
  }

  HttpServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  IpAddress peerAddress_;
  std::string peer_;    // clientKey() of the peer: connections are counted by it
  std::string client_;  // the request's client, whose share reserved_ is taken from
  std::string owner_;   // ownerOf() the uploading client: whose share of the store an upload takes
  bool forMetrics_ = false;
  IdleOrder<Connection>::Place idlePlace_;
  MinimumRate::Window rateWindow_;
  bool resetArmed_ = false;
  Phase phase_ = Phase::waiting;
  bool firstRequest_ = true;
  bool keepAlive_ = true;
  bool closeAfter_ = false;
  SteadyTime::time_point started_ = SteadyTime::now();
  std::optional<RequestParser> parser_;
  Route route_;
  std::uint64_t reserved_ = 0;

  std::unique_ptr<UploadReader> upload_;
  std::optional<Refusal> bodyRefusal_;

  std::optional<LeasedView> view_;
  std::shared_ptr<const OpenKey> answerKey_;  // what the answer in flight is encrypted under
  SteadyTime::time_point renewedAt_;          // when its lease was last renewed
  std::array<std::vector<std::uint8_t>, kAnswerPieces> pieces_;
  std::size_t piecesRead_ = 0;
  std::size_t piecesWritten_ = 0;
  bool reading_ = false;
  bool writing_ = false;
  bool headSent_ = false;

  std::string head_;
  std::string ownedBody_;
  int status_ = 0;
  std::uint64_t answerBytes_ = 0;
};

}  // namespace

void HttpServer::Impl::probe(std::function<void(const StoreResult<void>&)> then) {
  probeWaiters.push_back(std::move(then));
  if (probing) return;
  probing = true;
  net::post(prober, [this, guard = net::make_work_guard(ioc)]() mutable {
    auto healthy = store.health();
    net::post(ioc, [this, healthy = std::move(healthy)] {
      probing = false;
      if (!healthy) log("readiness: " + healthy.error().message);
      auto waiters = std::move(probeWaiters);
      probeWaiters.clear();
      for (auto& waiter : waiters) waiter(healthy);
    });
    guard.reset();
  });
}

void HttpServer::Impl::accept(tcp::acceptor& from, bool forMetrics) {
  from.async_accept([this, &from, forMetrics](const beast::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket), from, forMetrics);
  });
}

void HttpServer::Impl::onAccept(const beast::error_code& ec, tcp::socket socket, tcp::acceptor& from,
                                bool forMetrics) {
  if (stopping || !from.is_open()) return;
  if (ec) {
    // Out of descriptors or memory: rest a moment rather than spin.
    if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory) {
      acceptPause.expires_after(kAcceptPause);
      acceptPause.async_wait([this, &from, forMetrics](const beast::error_code& waited) {
        if (!waited) accept(from, forMetrics);
      });
      return;
    }
    return accept(from, forMetrics);
  }
  beast::error_code peerError;
  const tcp::endpoint peer = socket.remote_endpoint(peerError);
  if (peerError) return accept(from, forMetrics);
  const IpAddress address = ipAddressOf(peer.address());
  std::string key = clientKey(address);
  const auto found = perClient.find(key);
  const std::size_t fromClient = found == perClient.end() ? 0 : found->second;
  // The bound per client is the peer's: no header has been read yet. A
  // trusted proxy brings many clients' connections, and keeps its own
  // bound per client.
  const bool overClient = settings.maxClientConnections != 0 && fromClient >= settings.maxClientConnections &&
                          !settings.trustedProxies.contains(address);
  // A full table makes room by closing the connection that has done
  // nothing useful for longest; only when every one is being served is the
  // new one turned away. Either way, a connection turned away is closed at
  // once: it has cost a descriptor for a moment and nothing else.
  Connection* const victim = live >= settings.maxConnections && !overClient ? idle.oldest() : nullptr;
  const bool overTotal = live >= settings.maxConnections && victim == nullptr;
  if (overClient || overTotal) {
    metrics.turnedAway(overClient ? Metrics::Turned::client : Metrics::Turned::total);
    beast::error_code ignored;
    socket.close(ignored);
    return accept(from, forMetrics);
  }
  if (victim != nullptr) victim->evict();
  beast::error_code ignored;
  // Answers go out in a few writes; Nagle's algorithm would hold the later
  // ones back until the client's delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), ignored);
  // The kernel's queue is bounded, not left to grow to megabytes for a
  // client that reads nothing; a client that stops reading altogether is
  // dropped by the kernel within the rate window, even once the socket is
  // closed.
  boundSendQueue(socket.native_handle(), static_cast<int>(settings.sendBufferBytes));
  if (settings.minTransferRate != 0) {
    dropWhenStalled(socket.native_handle(), static_cast<unsigned>(settings.rateWindow.count()));
  }
  std::make_shared<Connection>(*this, std::move(socket), address, std::move(key), forMetrics)->start();
  accept(from, forMetrics);
}

void HttpServer::Impl::watch() {
  watchTimer.expires_after(watchPeriod(settings));
  watchTimer.async_wait([this](const beast::error_code& ec) {
    if (ec || finished) return;
    const auto now = SteadyTime::now();
    // watch() may close a connection, which leaves the set only when it is
    // destroyed, later.
    for (Connection* connection : connections) connection->watch(now);
    if (now >= nextForget) {
      ledger.forgetIdle(now);
      nextForget = now + std::chrono::minutes(1);
    }
    watch();
  });
}

void HttpServer::Impl::waitForSignal() {
  signals.async_wait([this](const beast::error_code& ec, int number) {
    if (ec) return;
    if (number == SIGHUP) {
      reload();
    } else if (stopping) {
      // A second request to stop ends the wait for requests in flight.
      log("vesk-server: stopping now");
      forceAll();
    } else {
      beginStop(number == SIGINT ? "SIGINT" : "SIGTERM");
    }
    if (!finished) waitForSignal();
  });
}

void HttpServer::Impl::reload() {
  if (settings.tokenFile.empty()) {
    metrics.reload(true);
    log("vesk-server: SIGHUP: nothing to read again (no --token-file)");
    return;
  }
  auto loaded = TokenSet::load(settings.tokenFile);
  if (!loaded) {
    metrics.reload(false);
    log("vesk-server: SIGHUP: " + loaded.error().message + "; the " + std::to_string(tokens ? tokens->size() : 0) +
        " tokens in use stay");
    return;
  }
  const TokenSet::Change change = tokens ? tokens->changeTo(*loaded) : TokenSet::Change{loaded->size(), 0};
  tokens = std::move(*loaded);
  metrics.reload(true);
  log("vesk-server: SIGHUP: token file read again: " + std::to_string(tokens->size()) + " tokens (" +
      std::to_string(change.added) + " added, " + std::to_string(change.removed) + " removed)");
}

void HttpServer::Impl::beginStop(std::string_view why) {
  if (stopping) return;
  stopping = true;
  log("vesk-server: stopping on " + std::string(why) + ": " + std::to_string(connections.size()) +
      " connections open; requests in flight get up to " +
      std::to_string(settings.shutdownTimeout.count()) + " ms");
  beast::error_code ignored;
  acceptor.close(ignored);
  metricsAcceptor.close(ignored);
  acceptPause.cancel();
  // A copy: a connection that closes leaves the set.
  const std::vector<Connection*> open(connections.begin(), connections.end());
  for (Connection* connection : open) connection->stopRequested();
  shutdownTimer.expires_after(settings.shutdownTimeout);
  shutdownTimer.async_wait([this](const beast::error_code& ec) {
    if (!ec) forceAll();
  });
  maybeFinish();
}

void HttpServer::Impl::forceAll() {
  const std::vector<Connection*> open(connections.begin(), connections.end());
  for (Connection* connection : open) connection->close();
}

void HttpServer::Impl::maybeFinish() {
  if (!stopping || finished || !connections.empty()) return;
  finished = true;
  shutdownTimer.cancel();
  watchTimer.cancel();
  signals.cancel();
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

namespace {

// Opens, binds and listens on `host`:`port`; the failure names the address.
Result<void> listenOn(tcp::acceptor& acceptor, net::io_context& ioc, const std::string& host, int port) {
  const auto where = [&] { return urlHost(host) + ":" + std::to_string(port); };
  // The system's reason, lower case like every message of ours.
  const auto reason = [](const beast::error_code& error) {
    std::string text = error.message();
    if (!text.empty()) text[0] = lowerAscii(text[0]);
    return text;
  };
  beast::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  tcp::endpoint endpoint;
  if (ec) {
    // A name: the first address it resolves to.
    tcp::resolver resolver(ioc);
    const auto found = resolver.resolve(host, std::to_string(port), ec);
    if (ec || found.empty()) return fail("cannot listen on " + where() + ": " + reason(ec));
    endpoint = found.begin()->endpoint();
  } else {
    endpoint = tcp::endpoint(address, static_cast<unsigned short>(port));
  }
  acceptor.open(endpoint.protocol(), ec);
  // Address reuse only, never port sharing: a second instance on a taken
  // port must fail rather than take half of the requests.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("cannot listen on " + where() + ": " + reason(ec));
  return {};
}

}  // namespace

Result<std::unique_ptr<HttpServer>> HttpServer::bind(const Settings& settings, SecretStore& store,
                                                     std::optional<TokenSet> tokens, LogSink log, Metrics& metrics) {
  auto impl = std::make_unique<Impl>(settings, store, std::move(tokens), std::move(log), metrics);
  Impl& s = *impl;
  // Signals are taken from here on: a SIGHUP sent while the server starts
  // must not end it.
  beast::error_code ignored;
  s.signals.add(SIGTERM, ignored);
  s.signals.add(SIGINT, ignored);
  s.signals.add(SIGHUP, ignored);
  if (auto listening = listenOn(s.acceptor, s.ioc, settings.host, settings.port); !listening) {
    return std::unexpected(listening.error());
  }
  if (!settings.metricsHost.empty()) {
    if (auto listening = listenOn(s.metricsAcceptor, s.ioc, settings.metricsHost, settings.metricsPort);
        !listening) {
      return std::unexpected(listening.error());
    }
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

int HttpServer::metricsPort() const {
  if (!impl_->metricsAcceptor.is_open()) return 0;
  beast::error_code ec;
  return impl_->metricsAcceptor.local_endpoint(ec).port();
}

Result<void> HttpServer::run() {
  Impl& s = *impl_;
  try {
    s.waitForSignal();
    s.watch();
    s.accept(s.acceptor, false);
    if (s.metricsAcceptor.is_open()) s.accept(s.metricsAcceptor, true);
    s.ioc.run();
    // Store calls still under way finish; their answers find their
    // connections closed.
    s.workers.join();
    s.prober.join();
    s.ioc.restart();
    s.ioc.poll();
  } catch (const std::exception& error) {
    return fail(std::string("the server stopped: ") + error.what());
  }
  return {};
}

void HttpServer::stop() {
  net::post(impl_->ioc, [impl = impl_.get()] { impl->beginStop("request"); });
}

}  // namespace vesk::server
