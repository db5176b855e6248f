#include "server/http/http_server.hpp"

#include <algorithm>
#include <limits>
#include <array>
#include <atomic>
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
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/secret_buffer.hpp"
#include "common/system.hpp"
#include "common/text.hpp"
#include "server/http/client_address.hpp"
#include "server/http/client_ledger.hpp"
#include "server/http/idle_order.hpp"
#include "server/http/request_parser.hpp"
#include "server/http/socket_state.hpp"
#include "server/http/transfer_rate.hpp"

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
// The read buffer's memory: the header block a request arrives in holds its
// token and its ticket, so the memory is wiped before it goes back, when
// the buffer grows, shrinks or dies.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  explicit WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t count) { return std::allocator<T>{}.allocate(count); }
  void deallocate(T* block, std::size_t count) noexcept {
    wipeBytes({reinterpret_cast<std::uint8_t*>(block), count * sizeof(T)});
    std::allocator<T>{}.deallocate(block, count);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) = default;
};
using ReadBuffer = beast::basic_flat_buffer<WipingAllocator<char>>;

// After an answer that closes the connection, what the client still sends
// is read and dropped for a moment, so that the answer is not lost to a
// reset; this bounds that moment.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 << 20;
// How long a listening socket rests when the process is out of descriptors.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Nothing is kept by a cache but what the answer's own fields allow.
constexpr std::string_view kNoStore = "Cache-Control: no-store\r\n";
constexpr std::string_view kSecurityHeaders =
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

IpAddress ipAddressOf(const net::ip::address& address) {
  if (address.is_v6()) return IpAddress{address.to_v6().to_bytes()};
  return IpAddress{net::ip::make_address_v6(net::ip::v4_mapped, address.to_v4()).to_bytes()};
}

// How often the transfers in flight are weighed against the minimum rate,
// and the kernel's queues of finished answers looked at.
Millis watchPeriod(const Settings& settings) { return std::min(Millis(1000), settings.rateWindow / 4); }

// How long the kernel lets bytes it sent go unacknowledged, or wait on a
// closed window, before it ends the connection. A client that keeps the
// minimum rate may still leave a byte that long in the queue: the kernel
// keeps up to twice the send buffer, and the rate drains that in its own
// time. So the bound is a rate window past that time; the server's own
// watch cuts a client slower than the rate long before.
unsigned stalledDropMillis(const Settings& settings) {
  const std::uint64_t queued = 2 * std::uint64_t{settings.sendBufferBytes};
  const std::uint64_t drain = (queued * 1000 + settings.minTransferRate - 1) / settings.minTransferRate;
  const std::uint64_t millis = drain + static_cast<std::uint64_t>(settings.rateWindow.count());
  return static_cast<unsigned>(std::min<std::uint64_t>(millis, std::numeric_limits<int>::max()));
}

// The method as the log shows it; one the client made up is not copied.
std::string_view loggedMethod(std::string_view method) {
  for (const std::string_view known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    if (method == known) return known;
  }
  return "-";
}

// Whether a Transfer-Encoding value is the one coding this service reads.
bool isChunkedAlone(std::string_view value) { return equalsIgnoringCase(trimBlanks(value), "chunked"); }

class Connection;

// One event loop, run by a thread of its own. A connection is handed to
// one loop when it is accepted and lives and dies on it: its reads, writes,
// timers and handlers, and the work that store workers post back for it,
// all run on that loop's thread.
struct Loop {
  // This loop's connections, touched on its thread alone; declared before
  // the I/O objects so that it outlives every handler those may still hold.
  std::unordered_set<Connection*> connections;
  net::io_context ioc{1};
  net::steady_timer watchTimer{ioc};
};

std::vector<std::unique_ptr<Loop>> makeLoops(std::size_t count) {
  std::vector<std::unique_ptr<Loop>> loops;
  loops.reserve(count);
  for (std::size_t i = 0; i < count; ++i) loops.push_back(std::make_unique<Loop>());
  return loops;
}

}  // namespace

struct HttpServer::Impl {
  Impl(const Settings& s, Handlers h, LogSink l, Metrics& m)
      : settings(s),
        handlers(h),
        log(std::move(l)),
        metrics(m),
        ledger({s.maxBufferedBytes, s.maxClientBufferedBytes, s.maxClientUploads, s.maxClientOpens, s.maxClientLeases}),
        minimumRate(s.minTransferRate, s.rateWindow),
        loops(makeLoops(loopsFor(s))),
        main(loops.front()->ioc),
        workers(s.storeWorkers) {}
  // Connections that handlers still hold die with the event loop, after the
  // timers they would touch.
  ~Impl() { finished = true; }

  // On the main loop (the first): the listening sockets, the signals and
  // the stop.
  void accept(tcp::acceptor& from, bool forMetrics);
  void onAccept(const beast::error_code& ec, tcp::socket socket, tcp::acceptor& from, bool forMetrics, Loop& to);
  void waitForSignal();
  void beginStop(std::string_view why);
  void forceAll();
  // On any loop.
  void maybeFinish();
  void watch(Loop& loop);
  // Runs `loop` until it has nothing left to do; a failure stops every loop.
  void runLoop(Loop& loop);
  // Runs `work` with each loop, on that loop's thread.
  template <class Work>
  void onEveryLoop(Work work) {
    for (const auto& loop : loops) net::post(loop->ioc, [work, &on = *loop] { work(on); });
  }
  // Memory for `client`'s uploads and answers, within its share and the
  // total.
  bool claim(const std::string& client, std::uint64_t bytes) {
    return ledger.with([&](ClientLedger& held) {
      if (!held.claim(client, bytes)) return false;
      metrics.buffered(held.buffered());
      return true;
    });
  }
  void unclaim(const std::string& client, std::uint64_t bytes) {
    if (bytes == 0) return;
    ledger.with([&](ClientLedger& held) {
      held.unclaim(client, bytes);
      metrics.buffered(held.buffered());
    });
  }

  Settings settings;
  Handlers handlers;
  LogSink log;
  Metrics& metrics;

  // Bookkeeping of the connections, shared by every loop; declared before
  // the loops so that it outlives every handler those may still hold. The
  // table's lock is held for a count or a place in the idle order, never
  // across I/O.
  std::mutex tableMutex;
  std::size_t live = 0;  // connections not yet closed: those still to be destroyed do not count
  std::size_t open = 0;  // connections accepted and not yet destroyed, on every loop
  std::unordered_map<std::string, std::size_t> perClient;  // connections by peer address
  IdleOrder<Connection> idle;
  SharedLedger ledger;
  MinimumRate minimumRate;
  std::atomic<bool> stopping{false};
  std::atomic<bool> finished{false};

  std::vector<std::unique_ptr<Loop>> loops;
  net::io_context& main;  // the first loop's
  // The main loop's alone: where the next connection goes, and when the
  // ledger next forgets the paces that have run out.
  std::size_t nextLoop = 0;
  SteadyTime::time_point nextForget{};
  std::mutex failureMutex;
  std::optional<std::string> failure;  // what stopped a loop, if anything did

  tcp::acceptor acceptor{main};
  tcp::acceptor metricsAcceptor{main};
  net::signal_set signals{main};
  net::steady_timer shutdownTimer{main};
  net::steady_timer acceptPause{main};
  net::thread_pool workers;
  // Readiness checks run one at a time on a thread of their own, so that
  // busy workers cannot hold them up.
  net::thread_pool checker{1};
};

namespace {

class Connection final : public Exchange, public std::enable_shared_from_this<Connection> {
 public:
  // Made on `loop`, whose thread it lives on; the table counted it when it
  // was accepted.
  Connection(HttpServer::Impl& server, Loop& loop, tcp::socket socket, const IpAddress& peer, std::string peerKey,
             RequestHandler& handler)
      : server_(server),
        loop_(loop),
        handler_(handler),
        stream_(std::move(socket)),
        buffer_(server.settings.maxHeaderBytes + kBodyReadBytes),
        peerAddress_(peer),
        peer_(std::move(peerKey)),
        client_(peer_) {
    loop_.connections.insert(this);
  }

  ~Connection() override {
    server_.unclaim(client_, claimed_);
    // The stream closes the socket as it goes.
    if (phase_ != Phase::closed) resetIfArmed();
    {
      const std::lock_guard lock(server_.tableMutex);
      leaveTable();
      --server_.open;
      if (const auto found = server_.perClient.find(peer_); found != server_.perClient.end()) {
        if (--found->second == 0) server_.perClient.erase(found);
      }
      server_.metrics.connections(static_cast<std::int64_t>(server_.open));
    }
    loop_.connections.erase(this);
    server_.maybeFinish();
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() { waitForRequest(); }
  Loop& home() const { return loop_; }

  // The server stops: a connection between requests or in the middle of a
  // header block goes at once; one with a request in flight finishes it.
  void stopRequested() {
    if (phase_ == Phase::waiting || phase_ == Phase::header) close();
  }

  // The table is full and this connection has done nothing useful for
  // longest: it gives its place to a new one at once, on the accepting
  // thread with the table's lock held, so that the bound stays exact. Its
  // own loop closes it (evict()), given the result.
  std::weak_ptr<Connection> giveWay() {
    leaveTable();
    return weak_from_this();
  }
  void evict() {
    server_.metrics.evicted(phase_ == Phase::header ? Metrics::Evicted::header : Metrics::Evicted::idle);
    close();
  }

  // Weighs a body or an answer in flight against the minimum rate, and
  // gives back what the kernel's queue no longer holds of a finished
  // answer. Called by the server's watch, every watchPeriod().
  void watch(SteadyTime::time_point now) {
    const bool moving = phase_ == Phase::body || phase_ == Phase::writing;
    if (!moving && (claimed_ == 0 || phase_ == Phase::working || phase_ == Phase::closed)) return;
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
    } else if (progress->unacked < claimed_) {
      server_.unclaim(client_, claimed_ - progress->unacked);
      claimed_ = progress->unacked;
    }
  }

  void close() {
    if (phase_ == Phase::closed) return;
    phase_ = Phase::closed;
    {
      const std::lock_guard lock(server_.tableMutex);
      leaveTable();
    }
    resetIfArmed();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // ---- The exchange, as the request's handler sees it

  const Settings& settings() const override { return server_.settings; }
  RequestParser& request() override { return *parser_; }
  const std::string& client() const override { return client_; }
  bool closed() const override { return phase_ == Phase::closed; }
  bool stopping() const override { return server_.stopping.load(); }

  bool claim(std::uint64_t bytes) override {
    if (!server_.claim(client_, bytes)) return false;
    claimed_ += bytes;
    return true;
  }
  std::uint64_t claimed() const override { return claimed_; }
  // Gives back what the request holds, but for what the kernel still
  // queues of its answer: that stays counted against the client until the
  // client has taken it (watch()), so that answers left unread in the
  // kernel cost their client's share rather than everyone's memory.
  void unclaimAll() override {
    std::uint64_t queued = 0;
    if (phase_ == Phase::writing) {
      if (const auto progress = socketProgress(stream_.socket().native_handle())) {
        queued = std::min<std::uint64_t>(claimed_, progress->unacked);
      }
    }
    server_.unclaim(client_, claimed_ - queued);
    claimed_ = queued;
  }
  std::optional<SteadyTime::duration> takeUpload(const std::string& uploader) override {
    return server_.ledger.with(
        [&](ClientLedger& held) { return held.takeUpload(uploader, SteadyTime::now()); });
  }
  SharedLedger& ledger() override { return server_.ledger; }

  void working() override { phase_ = Phase::working; }
  std::shared_ptr<void> hold() override { return shared_from_this(); }
  net::io_context& loop() override { return loop_.ioc; }
  net::thread_pool& workers() override { return server_.workers; }
  net::thread_pool& checker() override { return server_.checker; }

  void readBody() override {
    if (!parser_->expectsContinue()) return readBodyBytes();
    phase_ = Phase::writing;
    rateWindow_ = {};
    stream_.expires_after(settings().sendTimeout);
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                       if (ec) return self->close();
                       self->readBodyBytes();
                     });
  }

  void send(int status, std::string_view type, std::string body, std::string_view extra,
            bool closeAfter) override {
    answer_.ownedBody = std::move(body);
    sendWhole(status, type, answer_.ownedBody, extra, closeAfter);
  }
  void sendSecret(int status, std::string_view type, SecretBuffer body) override {
    answer_.secretBody = std::move(body);
    sendWhole(status, type, answer_.secretBody.text(), {}, false);
  }
  void sendStatic(int status, std::string_view type, std::string_view body, std::string_view extra) override {
    sendWhole(status, type, body, extra, false);
  }

  void startAnswer(int status, std::string_view type, std::uint64_t length, SecretBuffer extra) override {
    beginAnswer(status, type, length, {}, false);
    // The fields that carry the ticket go out from a secret buffer of their
    // own, small enough for the locked arena, between the other fields and
    // the blank line that ends the head.
    answer_.head.resize(answer_.head.size() - 2);
    answer_.secretHead.reserve(extra.size() + 2);
    answer_.secretHead.append(extra.text());
    answer_.secretHead.append("\r\n");
  }
  void writePiece(std::span<const std::uint8_t> piece, std::function<void(bool written)> written) override {
    const std::string_view head = answer_.headSent ? std::string_view() : std::string_view(answer_.head);
    const std::string_view secretHead = answer_.headSent ? std::string_view() : answer_.secretHead.text();
    std::array<net::const_buffer, 3> buffers{net::buffer(head.data(), head.size()),
                                             net::buffer(secretHead.data(), secretHead.size()),
                                             net::buffer(piece.data(), piece.size())};
    answer_.headSent = true;
    net::async_write(stream_, buffers,
                     [self = shared_from_this(), written = std::move(written)](const beast::error_code& ec,
                                                                               std::size_t) {
                       // Written once: the ticket goes with the first piece.
                       self->answer_.secretHead.wipe();
                       // The kernel gave up on a peer that took nothing
                       // for longer than the minimum rate allows.
                       if (ec == net::error::timed_out) self->countTooSlow(Metrics::Slow::answer);
                       written(!ec);
                     });
  }
  bool headSent() const override { return answer_.headSent; }
  bool cutForSlowness() const override { return cutForSlowness_; }
  void finishAnswer() override {
    logRequest();
    if (answer_.closeAfter) return linger();
    waitForRequest();
  }
  void cutAnswer() override {
    answer_.status = 0;  // logged as cut off
    logRequest();
    close();
  }
  void drop(Metrics::Dropped phase) override {
    server_.metrics.dropped(phase);
    close();
  }

 private:
  enum class Phase { waiting, header, body, working, writing, lingering, closed };

  // The HTTP side of one request and its answer, made fresh for each.
  struct Answer {
    SteadyTime::time_point started = SteadyTime::now();
    bool keepAlive = true;
    bool closeAfter = false;
    std::string head;
    bool headSent = false;
    std::string ownedBody;
    SecretBuffer secretBody;  // an answer that carries a key
    SecretBuffer secretHead;  // a streamed answer's head, which carries a ticket
    int status = 0;
    std::uint64_t bytes = 0;
  };

  auto self() { return shared_from_this(); }

  // Takes the connection out of the live count and the idle order; with
  // the table's lock held.
  void leaveTable() {
    server_.idle.leave(idlePlace_);
    if (!counted_) return;
    counted_ = false;
    --server_.live;
  }
  // The connection does nothing useful from now on: it may give way to a
  // new one. One that has given way already is not counted any more.
  void enterIdle() {
    const std::lock_guard lock(server_.tableMutex);
    if (counted_) server_.idle.enter(this, idlePlace_);
  }
  void leaveIdle() {
    const std::lock_guard lock(server_.tableMutex);
    server_.idle.leave(idlePlace_);
  }

  void tooSlow(Metrics::Slow phase) {
    countTooSlow(phase);
    close();
  }
  void countTooSlow(Metrics::Slow phase) {
    if (cutForSlowness_) return;
    cutForSlowness_ = true;
    server_.metrics.tooSlow(phase);
  }

  // An answer cut short is reset rather than closed in order: what it left
  // in the kernel's queue is worth nothing, and would be kept there, and
  // sent, long after the socket is closed. The socket learns it only when
  // it is closed: one option set then, not two for every answer.
  void resetIfCut(bool reset) { resetArmed_ = reset; }
  void resetIfArmed() {
    if (resetArmed_) resetOnClose(stream_.socket().native_handle(), true);
  }

  // ---- Reading a request

  void waitForRequest() {
    if (phase_ == Phase::closed) return;
    if (server_.stopping) return close();
    phase_ = Phase::waiting;
    resetIfCut(false);
    enterIdle();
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
    // The last request's state goes whole; the next one's starts afresh.
    request_.reset();
    std::string head = std::move(answer_.head);
    answer_ = Answer{};
    answer_.head = std::move(head);
    parser_.emplace(settings().maxHeaderBytes, settings().maxHeaderFields);
    stream_.expires_after(settings().headerTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = self()](const beast::error_code& ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(const beast::error_code& ec) {
    if (phase_ == Phase::closed) return;
    leaveIdle();
    if (ec) return headerFailed(ec);
    RequestParser& request = *parser_;
    wipeReadHeader();
    answer_.keepAlive = request.keep_alive();
    takeClient();
    request_ = handler_.begin(*this);

    // Ambiguous framing is refused rather than guessed at: a second reading
    // of the same bytes (by a proxy in front, say) could see another request.
    if (const auto& coding = request.transferEncoding(); coding && !isChunkedAlone(*coding)) {
      return request_->refuseFault(HttpFault::unknownCoding);
    }
    if (request.hasContentEncoding() && request.hasBody()) return request_->refuseFault(HttpFault::compressedBody);
    request_->start();
  }

  // The parser keeps its own copies of the fields it needs, so the header
  // block it read them from is wiped now rather than left for later reads
  // to cover. With nothing read ahead, the block lies in the room the next
  // read writes to. Behind bytes read ahead (a body, or a request sent
  // without waiting) the buffer cannot reach it: the next reads write over
  // it, and the allocator wipes it when the buffer lets it go.
  void wipeReadHeader() {
    if (buffer_.size() != 0) return;
    const auto room = buffer_.prepare(std::min(buffer_.capacity(), buffer_.max_size()));
    wipeBytes({static_cast<std::uint8_t*>(room.data()), room.size()});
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
    // No room left to hold the request's secret: the connection goes, and
    // with it what it holds, rather than the server.
    if (parser_->noSecretMemory()) {
      server_.log(LogLevel::warn, LogSubject::memory, "the locked memory for secrets is full; a connection was closed");
      return close();
    }
    request_ = handler_.begin(*this);
    request_->refuseFault(faultOf(ec));
  }

  HttpFault faultOf(const beast::error_code& ec) const {
    const RequestParser& request = *parser_;
    if (ec == http::error::header_limit) {
      return request.tooManyFields() ? HttpFault::tooManyFields : HttpFault::headerTooLarge;
    }
    if (ec == http::error::multiple_content_length) return HttpFault::conflictingLength;
    if (ec == http::error::bad_content_length && request.transferEncoding()) return HttpFault::lengthAndCoding;
    if (ec == http::error::bad_transfer_encoding) {
      return request.sawContentLength() ? HttpFault::lengthAndCoding : HttpFault::unknownCoding;
    }
    return HttpFault::malformed;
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
    server_.unclaim(client_, claimed_);
    claimed_ = 0;
    client_ = std::move(client);
  }

  void readBodyBytes() {
    phase_ = Phase::body;
    rateWindow_ = {};
    stream_.expires_after(settings().bodyTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = self()](const beast::error_code& ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(const beast::error_code& ec) {
    if (phase_ == Phase::closed) return;
    if (!ec) return request_->bodyRead(BodyEnd::whole);
    if (parser_->bodyStopped()) return request_->bodyRead(BodyEnd::stopped);
    if (ec == http::error::body_limit) return request_->bodyRead(BodyEnd::overLimit);
    // The body stopped arriving: what was read of it goes with the request.
    request_.reset();
    unclaimAll();
    drop(Metrics::Dropped::body);
  }

  // ---- Answers

  // Appends the status line.
  static void appendStatusLine(std::string& head, int status) {
    const auto reason = http::obsolete_reason(static_cast<http::status>(status));
    head += "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head.append(reason.data(), reason.size());
    head += "\r\n";
  }

  // An answer's head, and its bookkeeping: the body is the caller's to send,
  // under one deadline for the whole answer.
  void beginAnswer(int status, std::string_view type, std::uint64_t length, std::string_view extra,
                   bool closeAfter) {
    answer_.closeAfter = closeAfter || !answer_.keepAlive || server_.stopping;
    // Written into the room the connection's last head left: no allocation
    // for the head of each answer.
    answer_.head.clear();
    appendStatusLine(answer_.head, status);
    if (!extra.starts_with("Cache-Control:") && !extra.contains("\r\nCache-Control:")) answer_.head += kNoStore;
    answer_.head += kSecurityHeaders;
    if (settings().hsts) answer_.head += kHstsHeader;
    // A 204 has no body, and says nothing of one.
    if (status != 204) {
      answer_.head += "Content-Type: ";
      answer_.head += type;
      answer_.head += "\r\nContent-Length: ";
      answer_.head += std::to_string(length);
      answer_.head += "\r\n";
    }
    answer_.head += extra;
    if (answer_.closeAfter) answer_.head += "Connection: close\r\n";
    answer_.head += "\r\n";
    answer_.headSent = false;
    answer_.status = status;
    answer_.bytes = length;
    phase_ = Phase::writing;
    rateWindow_ = {};
    resetIfCut(true);
    stream_.expires_after(settings().sendTimeout);
  }

  // Sends an answer whose body outlives the write (static data, or the
  // answer's own body).
  void sendWhole(int status, std::string_view type, std::string_view body, std::string_view extra,
                 bool closeAfter) {
    if (phase_ == Phase::closed) return;
    const bool head = parser_ && parser_->method() == http::verb::head;
    beginAnswer(status, type, body.size(), extra, closeAfter);
    std::array<net::const_buffer, 2> buffers{net::buffer(answer_.head.data(), answer_.head.size()),
                                             net::buffer(body.data(), head ? 0 : body.size())};
    net::async_write(stream_, buffers, [self = self()](const beast::error_code& ec, std::size_t) {
      // A key goes as soon as it is written, not with the next request.
      self->answer_.secretBody.wipe();
      if (ec) return self->close();
      self->finishAnswer();
    });
  }

  // Closes after an answer: our side first, then what the client still
  // sends is read and dropped for a moment, so that a client still sending
  // a refused body reads the answer instead of a reset.
  void linger() {
    phase_ = Phase::lingering;
    resetIfCut(false);
    // Done: it may give way to a new connection as an idle one would.
    enterIdle();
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

  void logRequest() {
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(SteadyTime::now() - answer_.started).count();
    server_.metrics.request(request_ ? request_->routeName() : std::string_view{}, static_cast<double>(micros) / 1e6);
    std::string line(parser_ ? loggedMethod(parser_->methodText()) : std::string_view("-"));
    line += ' ';
    line += request_ ? request_->pattern() : "-";
    line += ' ';
    line += answer_.status == 0 ? std::string("cut") : std::to_string(answer_.status);
    line += ' ';
    line += std::to_string(answer_.bytes);
    line += ' ';
    line += std::to_string(micros / 1000) + '.' + std::to_string(micros % 1000 / 100) + "ms";
    server_.log(LogLevel::info, LogSubject::request, line);
  }

  HttpServer::Impl& server_;
  Loop& loop_;
  RequestHandler& handler_;
  beast::tcp_stream stream_;
  ReadBuffer buffer_;
  IpAddress peerAddress_;
  std::string peer_;    // clientKey() of the peer: connections are counted by it
  std::string client_;  // the request's client, whose share claimed_ is taken from
  // With the table's lock held alone: its place in the idle order, and
  // whether it counts among the live connections (until it closes or gives
  // way).
  IdleOrder<Connection>::Place idlePlace_;
  bool counted_ = true;
  MinimumRate::Window rateWindow_;
  bool resetArmed_ = false;
  bool cutForSlowness_ = false;  // counted as too slow; not counted again as dropped
  Phase phase_ = Phase::waiting;
  bool firstRequest_ = true;
  std::uint64_t claimed_ = 0;  // outlives its request while the kernel queues its answer

  // The request in hand: its parser, the handler's state for it, and its
  // answer; each replaced whole by the next request.
  std::optional<RequestParser> parser_;
  std::shared_ptr<Request> request_;
  Answer answer_;
};

}  // namespace

void HttpServer::Impl::accept(tcp::acceptor& from, bool forMetrics) {
  // The socket is made on the loop that will own the connection: one after
  // another in turn, so that each has as many as the others within one.
  // One acceptor for every loop keeps the bounds of the table exact, and
  // lets no second process share the port.
  Loop& to = *loops[nextLoop];
  from.async_accept(to.ioc, [this, &from, forMetrics, &to](const beast::error_code& ec, tcp::socket socket) {
    onAccept(ec, std::move(socket), from, forMetrics, to);
  });
}

void HttpServer::Impl::onAccept(const beast::error_code& ec, tcp::socket socket, tcp::acceptor& from,
                                bool forMetrics, Loop& to) {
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
  // The bound per client is the peer's: no header has been read yet. A
  // trusted proxy brings many clients' connections, and keeps its own
  // bound per client.
  const bool mayBeBound = settings.maxClientConnections != 0 && !settings.trustedProxies.contains(address);
  bool overClient = false;
  bool overTotal = false;
  std::weak_ptr<Connection> victim;
  Loop* victimLoop = nullptr;
  {
    const std::lock_guard lock(tableMutex);
    const auto found = perClient.find(key);
    const std::size_t fromClient = found == perClient.end() ? 0 : found->second;
    overClient = mayBeBound && fromClient >= settings.maxClientConnections;
    // A full table makes room by closing the connection that has done
    // nothing useful for longest; only when every one is being served is
    // the new one turned away.
    Connection* const oldest = live >= settings.maxConnections && !overClient ? idle.oldest() : nullptr;
    overTotal = live >= settings.maxConnections && oldest == nullptr;
    if (!overClient && !overTotal) {
      if (oldest != nullptr) {
        victim = oldest->giveWay();
        victimLoop = &oldest->home();
      }
      ++live;
      ++open;
      ++perClient[key];
      metrics.connections(static_cast<std::int64_t>(open));
    }
  }
  // Either way, a connection turned away is closed at once: it has cost a
  // descriptor for a moment and nothing else.
  if (overClient || overTotal) {
    metrics.turnedAway(overClient ? Metrics::Turned::client : Metrics::Turned::total);
    beast::error_code ignored;
    socket.close(ignored);
    return accept(from, forMetrics);
  }
  if (victimLoop != nullptr) {
    net::post(victimLoop->ioc, [victim = std::move(victim)] {
      if (const auto connection = victim.lock()) connection->evict();
    });
  }
  beast::error_code ignored;
  // Answers go out in a few writes; Nagle's algorithm would hold the later
  // ones back until the client's delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), ignored);
  // The kernel's queue is bounded, not left to grow to megabytes for a
  // client that reads nothing; a client that stops reading altogether is
  // dropped by the kernel, even once the socket is closed, but never
  // sooner than the minimum rate would drain the queue.
  boundSendQueue(socket.native_handle(), static_cast<int>(settings.sendBufferBytes));
  if (settings.minTransferRate != 0) dropWhenStalled(socket.native_handle(), stalledDropMillis(settings));
  RequestHandler& handler = forMetrics ? *handlers.metrics : handlers.service;
  net::post(to.ioc, [this, &to, socket = std::move(socket), address, key = std::move(key), &handler]() mutable {
    std::make_shared<Connection>(*this, to, std::move(socket), address, std::move(key), handler)->start();
  });
  nextLoop = (nextLoop + 1) % loops.size();
  accept(from, forMetrics);
}

void HttpServer::Impl::watch(Loop& loop) {
  loop.watchTimer.expires_after(watchPeriod(settings));
  loop.watchTimer.async_wait([this, &loop](const beast::error_code& ec) {
    if (ec || finished) return;
    const auto now = SteadyTime::now();
    // watch() may close a connection, which leaves the set only when it is
    // destroyed, later.
    for (Connection* connection : loop.connections) connection->watch(now);
    if (&loop.ioc == &main && now >= nextForget) {
      ledger.with([&](ClientLedger& held) { held.forgetIdle(now); });
      nextForget = now + std::chrono::minutes(1);
    }
    watch(loop);
  });
}

void HttpServer::Impl::waitForSignal() {
  signals.async_wait([this](const beast::error_code& ec, int number) {
    if (ec) return;
    if (number == SIGHUP) {
      handlers.service.reload();
    } else if (stopping) {
      // A second request to stop ends the wait for requests in flight.
      log(LogLevel::info, LogSubject::stop, "stopping now");
      forceAll();
    } else {
      beginStop(number == SIGINT ? "SIGINT" : "SIGTERM");
    }
    if (!finished) waitForSignal();
  });
}

void HttpServer::Impl::beginStop(std::string_view why) {
  if (stopping.exchange(true)) return;
  std::size_t openNow = 0;
  {
    const std::lock_guard lock(tableMutex);
    openNow = open;
  }
  log(LogLevel::info, LogSubject::stop, "stopping on " + std::string(why) + ": " + std::to_string(openNow) +
      " connections open; requests in flight get up to " +
      std::to_string(settings.shutdownTimeout.count()) + " ms");
  beast::error_code ignored;
  acceptor.close(ignored);
  metricsAcceptor.close(ignored);
  acceptPause.cancel();
  // Each loop stops its own; a connection handed to a loop but not yet made
  // there finds the server stopping when it starts.
  onEveryLoop([](Loop& loop) {
    // A copy: a connection that closes leaves the set.
    const std::vector<Connection*> held(loop.connections.begin(), loop.connections.end());
    for (Connection* connection : held) connection->stopRequested();
  });
  shutdownTimer.expires_after(settings.shutdownTimeout);
  shutdownTimer.async_wait([this](const beast::error_code& ec) {
    if (!ec) forceAll();
  });
  maybeFinish();
}

void HttpServer::Impl::forceAll() {
  onEveryLoop([](Loop& loop) {
    const std::vector<Connection*> held(loop.connections.begin(), loop.connections.end());
    for (Connection* connection : held) connection->close();
  });
}

void HttpServer::Impl::maybeFinish() {
  if (!stopping || finished) return;
  {
    const std::lock_guard lock(tableMutex);
    if (open != 0) return;
  }
  if (finished.exchange(true)) return;
  // Called from a connection's destructor, so nothing may escape: a post
  // or a cancel the system refuses only means the server ends when its
  // waits run out.
  try {
    net::post(main, [this] {
      beast::error_code ignored;
      signals.cancel(ignored);
      shutdownTimer.cancel();
    });
    onEveryLoop([](Loop& loop) { loop.watchTimer.cancel(); });
  } catch (const std::exception& error) {
    log(LogLevel::error, LogSubject::stop, std::string("cannot cancel a timer: ") + error.what());
  }
}

void HttpServer::Impl::runLoop(Loop& loop) {
  try {
    // A secret that finds the locked memory full ends the step that wanted
    // it: that connection's handler goes, and with it the connection, while
    // the loop serves the others on.
    for (;;) {
      try {
        loop.ioc.run();
        return;
      } catch (const SecretMemoryFull&) {
        log(LogLevel::warn, LogSubject::memory, "the locked memory for secrets is full; a connection was closed");
      }
    }
  } catch (const std::exception& error) {
    {
      const std::lock_guard lock(failureMutex);
      if (!failure) failure = error.what();
    }
    for (const auto& each : loops) each->ioc.stop();
  }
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

Result<std::unique_ptr<HttpServer>> HttpServer::bind(const Settings& settings, Handlers handlers, LogSink log,
                                                     Metrics& metrics) {
  auto impl = std::make_unique<Impl>(settings, handlers, std::move(log), metrics);
  Impl& s = *impl;
  // Signals are taken from here on: a SIGHUP sent while the server starts
  // must not end it.
  beast::error_code ignored;
  s.signals.add(SIGTERM, ignored);
  s.signals.add(SIGINT, ignored);
  s.signals.add(SIGHUP, ignored);
  if (auto listening = listenOn(s.acceptor, s.main, settings.host, settings.port); !listening) {
    return std::unexpected(listening.error());
  }
  if (!settings.metricsHost.empty() && handlers.metrics != nullptr) {
    if (auto listening = listenOn(s.metricsAcceptor, s.main, settings.metricsHost, settings.metricsPort);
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
    for (const auto& loop : s.loops) s.watch(*loop);
    s.accept(s.acceptor, false);
    if (s.metricsAcceptor.is_open()) s.accept(s.metricsAcceptor, true);
    {
      // The first loop runs on this thread, each other on one of its own.
      std::vector<std::jthread> threads;
      for (std::size_t i = 1; i < s.loops.size(); ++i) {
        threads.emplace_back([&s, &loop = *s.loops[i]] { s.runLoop(loop); });
      }
      s.runLoop(*s.loops.front());
    }
    // Store calls still under way finish; their answers find their
    // connections closed.
    s.workers.join();
    s.checker.join();
    for (const auto& loop : s.loops) {
      loop->ioc.restart();
      loop->ioc.poll();
    }
  } catch (const std::exception& error) {
    return fail(std::string("the server stopped: ") + error.what());
  }
  const std::lock_guard lock(s.failureMutex);
  if (s.failure) return fail("the server stopped: " + *s.failure);
  return {};
}

void HttpServer::stop() {
  net::post(impl_->main, [impl = impl_.get()] { impl->beginStop("request"); });
}

}  // namespace vesk::server
