#include "server/api/handler.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <utility>

#include "common/protocol.hpp"
#include "common/secret_buffer.hpp"
#include "common/system.hpp"
#include "common/text.hpp"
#include "server/api/open_key.hpp"
#include "server/api/refusals.hpp"
#include "server/api/routes.hpp"
#include "server/api/upload_reader.hpp"
#include "server/time_text.hpp"
#include "server/web_files.hpp"

namespace vesk::server {
namespace {

namespace net = boost::asio;
namespace http = beast::http;
using SteadyTime = std::chrono::steady_clock;

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kText = "text/plain; charset=utf-8";

// A client over its share may store again once one of its secrets is
// opened, deleted or expires, which the service cannot foresee: it is told
// to look again in a minute.
constexpr std::int64_t kClientFullRetrySeconds = 60;

// A fresh id from the system's generator: random bits enough that ids
// cannot be guessed, in characters that stand in a URL path segment
// unescaped.
std::optional<std::string> newId() {
  std::array<std::uint8_t, protocol::kIdBytes> bytes{};
  if (!fillRandom(bytes)) return std::nullopt;
  return encodeBase64Url(bytes);
}

Refusal refusalOf(const StoreFailure& failure) {
  switch (failure.kind) {
    case StoreFault::full: return refusals::storageFull();
    case StoreFault::unavailable: return refusals::storageUnavailable();
    default: return refusals::storageFailed();
  }
}

Refusal refusalOf(HttpFault fault, const Settings& settings) {
  switch (fault) {
    case HttpFault::conflictingLength: return refusals::conflictingLength();
    case HttpFault::lengthAndCoding: return refusals::lengthAndCoding();
    case HttpFault::unknownCoding: return refusals::unknownTransferCoding();
    case HttpFault::compressedBody: return refusals::compressedBody();
    case HttpFault::headerTooLarge: return refusals::headerTooLarge(settings.maxHeaderBytes);
    case HttpFault::tooManyFields: return refusals::tooManyFields(settings.maxHeaderFields);
    case HttpFault::malformed: break;
  }
  return refusals::malformedRequest();
}

// The fields of an open's first answer: its ticket, where the key is asked
// for, and what the view leaves of the secret. The ticket goes straight
// into the secret buffer: no string holds it on the way.
SecretBuffer openFields(std::string_view basePath, const LeasedView& view, const OpenKey& key) {
  const auto field = [](std::string_view name, std::string_view value) {
    return std::string(name) + ": " + std::string(value) + "\r\n";
  };
  const std::string others =
      field(protocol::kKeyPathField,
            std::string(basePath) + std::string(protocol::kOpenPath) + view.id + std::string(protocol::kKeySuffix)) +
      field(protocol::kViewsLeftField, std::to_string(view.viewsLeft)) +
      field(protocol::kExpiresAtField, rfc3339Seconds(view.expiresAt, Second::containing)) +
      field(protocol::kLeaseExpiresAtField, rfc3339Seconds(view.leaseUntil, Second::containing));
  SecretBuffer fields;
  fields.reserve(protocol::kOpenTicketField.size() + 2 + kTicketTextLength + 2 + others.size());
  fields.append(protocol::kOpenTicketField);
  fields.append(": ");
  key.appendTicket(fields);
  fields.append("\r\n");
  fields.append(others);
  return fields;
}

// The answer to a key's request. It carries the key, so it is built in a
// secret buffer from the first byte: no string along the way holds it.
SecretBuffer keyBody(std::span<const std::uint8_t> key, std::int64_t viewsLeft, std::int64_t expiresAt) {
  const std::string tail = "\",\"views_left\":" + std::to_string(viewsLeft) + ",\"expires_at\":\"" +
                           rfc3339Seconds(expiresAt, Second::containing) + "\"}";
  constexpr std::string_view kHead = "{\"key\":\"";
  SecretBuffer body;
  body.reserve(kHead.size() + (key.size() * 4 + 2) / 3 + tail.size());
  body.append(kHead);
  appendBase64Url(key, body);
  body.append(tail);
  return body;
}

// Whole seconds worth waiting before trying a secret in use again: until
// its first lease runs out, but a lease given back frees it at once, so
// the wait is short.
std::int64_t retryAfter(std::int64_t busyUntil) {
  const std::int64_t left = (busyUntil - systemMillis() + 999) / 1000;
  return std::clamp<std::int64_t>(left, 1, 5);
}

std::string stateBody(const SecretState& state) {
  const std::string_view word = state.kind == SecretState::Kind::ready    ? "ready"
                                : state.kind == SecretState::Kind::notYet ? "not_yet"
                                                                          : "in_use";
  std::string body = "{\"state\":\"" + std::string(word) + "\",\"views_left\":" + std::to_string(state.viewsLeft) +
                     ",\"expires_at\":\"" + rfc3339Seconds(state.expiresAt, Second::containing) +
                     "\",\"available_at\":\"" + rfc3339Seconds(state.availableAt) + "\"";
  if (state.kind == SecretState::Kind::busy) body += ",\"retry_after\":" + std::to_string(retryAfter(state.busyUntil));
  body += '}';
  return body;
}

Metrics::Route metricsRouteOf(RouteKind kind) {
  switch (kind) {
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

// Runs `work` on a worker thread and `then` with its result back on the
// loop's thread. The worker never owns the connection when it lets go of
// its handler: its hold moves back to the event loop with the result, so
// the connection is always destroyed there, where its bookkeeping lives.
// `work` must not hold the connection; `then` is only ever run, and
// destroyed, on the loop.
template <class Work, class Then>
void onWorker(Exchange& exchange, Work work, Then then) {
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

// Sends a refusal: its status, its body, and a Retry-After for a 503.
void sendRefusal(Exchange& exchange, const Refusal& refusal, bool closeAfter, std::string extra) {
  if (refusal.status == 503 && extra.empty()) extra = "Retry-After: 1\r\n";
  exchange.send(refusal.status, kJson, refusalBody(refusal), extra, closeAfter);
}

// One request of the API. Every field here belongs to this request alone:
// the next request on the connection gets a new object.
class ApiRequest final : public Request, public std::enable_shared_from_this<ApiRequest> {
 public:
  ApiRequest(ApiHandler& api, Exchange& exchange) : api_(api), exchange_(exchange) {}

  void start() override;
  void refuseFault(HttpFault fault) override { refuse(refusalOf(fault, settings()), true); }
  void bodyRead(BodyEnd end) override;
  std::string_view pattern() const override { return route_.pattern; }
  Metrics::Route route() const override { return metricsRouteOf(route_.kind); }

 private:
  const Settings& settings() const { return api_.settings(); }
  RequestParser& request() { return exchange_.request(); }
  Metrics& metrics() { return api_.metrics(); }
  auto self() { return shared_from_this(); }

  void beginUpload();
  void storeSecret(NewSecret secret, int attempt);
  void serveOpen();
  void beginAnswer(LeasedView view, std::shared_ptr<const OpenKey> key);
  void readPiece();
  void writePiece();
  void onPieceWritten(bool written);
  void renewWhileTaken();
  void endAnswer();
  void abortAnswer(const StoreFailure* failure = nullptr);
  void giveBack(const LeasedView& view);
  void serveKey();
  void serveState();
  void serveRemove();
  void serveReady();
  void serveFile(std::string_view name, std::string_view type);
  void refuseStoreFailure(const StoreFailure& failure);
  void refuse(const Refusal& refusal, bool closeAfter, std::string extra = {});

  ApiHandler& api_;
  Exchange& exchange_;
  Route route_{RouteKind::none, {}, "-", {}};

  // An upload.
  std::string owner_;  // ownerOf() the uploading client: whose share of the store the upload takes
  std::unique_ptr<UploadReader> upload_;
  std::optional<Refusal> bodyRefusal_;

  // The answer of an open's first step.
  std::optional<LeasedView> view_;
  std::shared_ptr<const OpenKey> answerKey_;  // what the answer in flight is encrypted under
  SteadyTime::time_point renewedAt_;          // when its lease was last renewed
  std::array<std::vector<std::uint8_t>, kAnswerPieces> pieces_;
  std::size_t piecesRead_ = 0;
  std::size_t piecesWritten_ = 0;
  bool reading_ = false;
  bool writing_ = false;
};

void ApiRequest::start() {
  RequestParser& request = this->request();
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
    case RouteKind::health: return exchange_.send(200, kText, "ok", {}, false);
    case RouteKind::ready: return serveReady();
    default: return refuse(refusals::notFound(), false);
  }
}

// ---- Upload

void ApiRequest::beginUpload() {
  RequestParser& request = this->request();
  const auto& tokens = api_.tokens();
  // Authorization comes before the body: without a valid token, not one
  // byte of it is read.
  const auto& header = request.authorization();
  const bool given = header.has_value();
  const bool accepted = !tokens || (given && tokens->accepts(header->text()));
  // On a token instance the pace of uploads is the token's: its holder
  // may upload from many addresses, or share one with others.
  const std::string uploader = tokens && accepted ? TokenSet::clientName(header->text()) : exchange_.client();
  owner_ = ownerOf(uploader);
  request.wipeAuthorization();
  if (!accepted) {
    return refuse(given ? refusals::tokenNotAccepted() : refusals::tokenRequired(), true,
                  "WWW-Authenticate: Bearer\r\n");
  }
  if (const auto wait = exchange_.takeUpload(uploader)) {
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

  upload_ = std::make_unique<UploadReader>(UploadBounds{maxBlob, settings().maxLifetime},
                                           [this](std::uint64_t capacity) {
                                             const std::uint64_t held = exchange_.claimed();
                                             return capacity <= held || exchange_.claim(capacity - held);
                                           });
  request.setBodySink([this](std::string_view piece) {
    if (auto refusal = upload_->feed(piece)) {
      bodyRefusal_ = std::move(*refusal);
      return false;
    }
    return true;
  });
  exchange_.readBody();
}

void ApiRequest::bodyRead(BodyEnd end) {
  if (end != BodyEnd::whole) {
    upload_.reset();
    exchange_.unclaimAll();
    if (end == BodyEnd::stopped && bodyRefusal_) return refuse(*std::exchange(bodyRefusal_, std::nullopt), true);
    return refuse(refusals::secretTooLarge(settings().maxBytes), true);
  }
  auto upload = upload_->finish();
  upload_.reset();
  if (!upload) {
    exchange_.unclaimAll();
    return refuse(upload.error(), false);
  }
  storeSecret(std::move(*upload), 0);
}

void ApiRequest::storeSecret(NewSecret secret, int attempt) {
  exchange_.working();
  const auto id = newId();
  if (!id) {
    api_.log()("vesk-server: no random id available");
    exchange_.unclaimAll();
    return refuse(refusals::storageFailed(), false);
  }
  secret.owner = owner_;
  auto shared = std::make_shared<NewSecret>(std::move(secret));
  onWorker(exchange_, [&store = api_.store(), id = *id, shared] { return store.put(id, *shared); },
           [this, self = self(), id = *id, shared, attempt](StoreResult<void> stored) mutable {
             if (exchange_.closed()) return;
             // With 128 random bits an id is not drawn twice in practice;
             // were it, the store refuses it and another is drawn.
             if (!stored && stored.error().kind == StoreFault::conflict && attempt == 0) {
               return storeSecret(std::move(*shared), 1);
             }
             shared.reset();
             exchange_.unclaimAll();
             if (!stored) {
               api_.log()("storage failure: " + stored.error().message);
               if (stored.error().kind == StoreFault::clientFull) {
                 return refuse(refusals::clientStorageFull(settings().maxClientStoredBytes, kClientFullRetrySeconds),
                               false, "Retry-After: " + std::to_string(kClientFullRetrySeconds) + "\r\n");
               }
               return refuse(refusalOf(stored.error()), false);
             }
             metrics().upload(Metrics::Upload::stored);
             exchange_.send(201, kJson, "{\"id\":\"" + id + "\"}", {}, false);
           });
}

// ---- Open, in two steps

// The first step: a view is leased under a key and a ticket drawn for
// this open, and the blob goes out encrypted under that key. Nothing is
// counted here; what was sent is of no use without the key.
void ApiRequest::serveOpen() {
  // A malformed id gets the same answer as an unknown one, so nothing
  // about ids can be learnt by probing.
  if (!isIdShaped(route_.id)) return refuse(refusals::gone(), false);
  auto drawn = OpenKey::draw();
  auto terms = drawn ? drawn->terms() : std::nullopt;
  if (!terms) {
    api_.log()("vesk-server: no random key available for an open");
    exchange_.unclaimAll();
    return refuse(refusals::storageFailed(), false);
  }
  auto key = std::make_shared<const OpenKey>(std::move(*drawn));
  exchange_.working();
  onWorker(exchange_,
           [&store = api_.store(), id = std::string(route_.id), terms = std::move(*terms)] {
             return store.lease(id, terms);
           },
           [this, self = self(), key](StoreResult<Opening> opening) {
             if (exchange_.closed()) {
               if (opening && opening->kind == Opening::Kind::leased) giveBack(opening->view);
               return;
             }
             if (!opening) {
               exchange_.unclaimAll();
               return refuseStoreFailure(opening.error());
             }
             switch (opening->kind) {
               case Opening::Kind::gone: exchange_.unclaimAll(); return refuse(refusals::gone(), false);
               case Opening::Kind::notYet:
                 exchange_.unclaimAll();
                 return refuse(refusals::notYet(rfc3339Seconds(opening->availableAt)), false);
               case Opening::Kind::busy: {
                 exchange_.unclaimAll();
                 const Refusal refusal = refusals::inUse(retryAfter(opening->busyUntil));
                 return refuse(refusal, false, "Retry-After: " + std::to_string(refusal.retryAfter) + "\r\n");
               }
               case Opening::Kind::leased: return beginAnswer(std::move(opening->view), key);
             }
           });
}

void ApiRequest::beginAnswer(LeasedView view, std::shared_ptr<const OpenKey> key) {
  // The answer's room is claimed once the blob's size is known, so that a
  // small secret claims little: its pieces in flight and what the
  // kernel's queue holds of it. Without room the lease goes back at once
  // (it counted nothing) and the client is told the service is busy.
  const std::uint64_t needed = answerMemoryFor(view.size, settings().sendBufferBytes);
  if (!exchange_.claim(needed)) {
    giveBack(view);
    return refuse(refusals::busy(), false);
  }

  view_ = std::move(view);
  answerKey_ = std::move(key);
  renewedAt_ = SteadyTime::now();
  exchange_.startAnswer(200, "application/octet-stream", view_->size,
                        openFields(settings().basePath, *view_, *answerKey_));
  readPiece();
}

// Reads ahead of the writes, up to kAnswerPieces pieces in memory; each
// piece is encrypted under the open's key on the worker, off the loop.
void ApiRequest::readPiece() {
  if (reading_ || piecesRead_ >= view_->chunkCount || piecesRead_ - piecesWritten_ >= kAnswerPieces) return;
  reading_ = true;
  const std::size_t index = piecesRead_;
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(pieces_[index % kAnswerPieces]));
  onWorker(
      exchange_,
      [&store = api_.store(), view = *view_, index, buffer, key = answerKey_]() -> StoreResult<void> {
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
        if (exchange_.closed()) return abortAnswer();
        if (!got) {
          api_.log()("storage failure: " + got.error().message);
          return abortAnswer(&got.error());
        }
        ++piecesRead_;
        writePiece();
        readPiece();
      });
}

void ApiRequest::writePiece() {
  if (writing_ || piecesWritten_ >= piecesRead_) return;
  writing_ = true;
  const auto& piece = pieces_[piecesWritten_ % kAnswerPieces];
  exchange_.writePiece(piece, [this, self = self()](bool written) { onPieceWritten(written); });
}

void ApiRequest::onPieceWritten(bool written) {
  writing_ = false;
  if (!written || exchange_.closed()) return abortAnswer();
  ++piecesWritten_;
  renewWhileTaken();
  if (piecesWritten_ < view_->chunkCount) {
    writePiece();
    readPiece();
    return;
  }
  // Every byte went out; the lease now waits for the key to be asked for.
  metrics().open(Metrics::Open::sent);
  endAnswer();
  exchange_.unclaimAll();
  exchange_.finishAnswer();
}

// A slow client keeps its lease while it takes the answer: the lease is
// renewed once a third of it has passed, so that it still has most of a
// lease left for the key when the last byte arrives.
void ApiRequest::renewWhileTaken() {
  const auto now = SteadyTime::now();
  if (now - renewedAt_ < settings().openLease / 3) return;
  renewedAt_ = now;
  net::post(exchange_.workers(), [&store = api_.store(), log = api_.log(), view = *view_] {
    if (auto renewed = store.renew(view); !renewed) log("storage failure: " + renewed.error().message);
  });
}

void ApiRequest::endAnswer() {
  view_.reset();
  answerKey_.reset();
  for (auto& piece : pieces_) piece = {};
}

// The answer did not go out whole: the view is given back at once, and
// its key is forgotten. Before the head, the client is told why: a store
// that is gone is as unavailable here as at any other step.
void ApiRequest::abortAnswer(const StoreFailure* failure) {
  if (!view_) return;
  metrics().open(Metrics::Open::givenBack);
  const bool headSent = exchange_.headSent();
  if (headSent && !exchange_.cutForSlowness()) metrics().dropped(Metrics::Dropped::answer);
  giveBack(*view_);
  endAnswer();
  if (!headSent) {
    exchange_.unclaimAll();
    return refuse(failure != nullptr ? refusalOf(*failure) : refusals::storageFailed(), true);
  }
  exchange_.cutAnswer();
}

void ApiRequest::giveBack(const LeasedView& view) {
  // Nothing waits for it; a failure is logged, and a lease left in place
  // runs out and is given back by the sweep.
  net::post(exchange_.workers(), [&store = api_.store(), log = api_.log(), view] {
    if (auto given = store.giveBack(view); !given) log("storage failure: " + given.error().message);
  });
}

// The second step: the client has every byte and asks for the key with
// its ticket. Here, and only here, the view is counted, durably, before
// the key is answered.
void ApiRequest::serveKey() {
  RequestParser& request = this->request();
  const auto ticket = request.openTicket() ? PresentedTicket::read(request.openTicket()->text()) : std::nullopt;
  request.wipeOpenTicket();
  if (!ticket) return refuse(refusals::badTicket(), false);
  const auto digest = ticket->digest();
  if (!digest) {
    api_.log()("vesk-server: the digest of a ticket failed");
    return refuse(refusals::storageFailed(), false);
  }
  if (!isIdShaped(route_.id)) return refuse(refusals::ticketUnknown(), false);
  exchange_.working();
  onWorker(exchange_,
           [&store = api_.store(), id = std::string(route_.id), digest = *digest] { return store.settle(id, digest); },
           [this, self = self(), ticket = *ticket](StoreResult<Release> settled) {
             if (exchange_.closed()) return;
             if (!settled) return refuseStoreFailure(settled.error());
             if (settled->kind == Release::Kind::unknown) return refuse(refusals::ticketUnknown(), false);
             auto key = ticket.unmask(settled->maskedKey.text());
             settled->maskedKey.wipe();
             if (!key) {
               api_.log()("vesk-server: a settled key could not be unmasked");
               return refuse(refusals::storageFailed(), false);
             }
             // A key asked for again (its answer lost) was counted the
             // first time.
             if (!settled->again) metrics().open(Metrics::Open::delivered);
             exchange_.sendSecret(200, kJson, keyBody(*key, settled->viewsLeft, settled->expiresAt));
             wipeBytes(*key);
           });
}

// ---- What is known of a secret, and its deletion

void ApiRequest::serveState() {
  if (!isIdShaped(route_.id)) return refuse(refusals::gone(), false);
  exchange_.working();
  onWorker(exchange_, [&store = api_.store(), id = std::string(route_.id)] { return store.state(id); },
           [this, self = self()](StoreResult<SecretState> state) {
             if (exchange_.closed()) return;
             if (!state) return refuseStoreFailure(state.error());
             if (state->kind == SecretState::Kind::gone) return refuse(refusals::gone(), false);
             exchange_.send(200, kJson, stateBody(*state), {}, false);
           });
}

void ApiRequest::serveRemove() {
  if (!isIdShaped(route_.id)) return refuse(refusals::gone(), false);
  exchange_.working();
  onWorker(exchange_, [&store = api_.store(), id = std::string(route_.id)] { return store.remove(id); },
           [this, self = self()](StoreResult<bool> removed) {
             if (exchange_.closed()) return;
             if (!removed) return refuseStoreFailure(removed.error());
             if (!*removed) return refuse(refusals::gone(), false);
             exchange_.send(204, kJson, {}, {}, false);
           });
}

// ---- The service's own pages: readiness and the viewer's files

// 200 once the store answers; 503 when it fails, or has not answered
// within the ready timeout (the check goes on, and a later request may
// take its outcome).
void ApiRequest::serveReady() {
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

void ApiRequest::serveFile(std::string_view name, std::string_view type) {
  const auto file = webFile(name);
  if (!file) return refuse(refusals::notFound(), false);
  const bool gzip = request().acceptsGzip() && !file->gzipped.empty();
  std::string extra = "Vary: Accept-Encoding\r\n";
  if (gzip) extra += "Content-Encoding: gzip\r\n";
  exchange_.sendStatic(200, type, gzip ? file->gzipped : file->bytes, extra);
}

// ---- Refusals

// A store call failed: the log says why, the client gets the refusal of
// its kind.
void ApiRequest::refuseStoreFailure(const StoreFailure& failure) {
  api_.log()("storage failure: " + failure.message);
  refuse(refusalOf(failure), false);
}

void ApiRequest::refuse(const Refusal& refusal, bool closeAfter, std::string extra) {
  metrics().refusal(refusal.code);
  const bool failed = refusal.status >= 500 && refusal.code != "busy";
  if (route_.kind == RouteKind::upload) {
    metrics().upload(failed ? Metrics::Upload::failed : Metrics::Upload::refused);
  } else if (route_.kind == RouteKind::open || route_.kind == RouteKind::openKey) {
    if (refusal.code == "gone") metrics().open(Metrics::Open::gone);
    else if (refusal.code == "not_yet") metrics().open(Metrics::Open::notYet);
    else if (refusal.code == "in_use") metrics().open(Metrics::Open::inUse);
    else if (refusal.code == "ticket_unknown") metrics().open(Metrics::Open::ticketUnknown);
    else metrics().open(failed ? Metrics::Open::failed : Metrics::Open::refused);
  }
  sendRefusal(exchange_, refusal, closeAfter, std::move(extra));
}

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
    onWorker(exchange_, [&store = store_] { return store.usage(); },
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
  Metrics::Route route() const override { return Metrics::Route::metrics; }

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
    : settings_(settings), store_(store), tokens_(std::move(tokens)), log_(std::move(log)), metrics_(metrics) {}

std::shared_ptr<Request> ApiHandler::begin(Exchange& exchange) {
  return std::make_shared<ApiRequest>(*this, exchange);
}

void ApiHandler::reload() {
  if (settings_.tokenFile.empty()) {
    metrics_.reload(true);
    log_("vesk-server: SIGHUP: nothing to read again (no --token-file)");
    return;
  }
  auto loaded = TokenSet::load(settings_.tokenFile);
  if (!loaded) {
    metrics_.reload(false);
    log_("vesk-server: SIGHUP: " + loaded.error().message + "; the " + std::to_string(tokens_ ? tokens_->size() : 0) +
         " tokens in use stay");
    return;
  }
  const TokenSet::Change change = tokens_ ? tokens_->changeTo(*loaded) : TokenSet::Change{loaded->size(), 0};
  tokens_ = std::move(*loaded);
  metrics_.reload(true);
  log_("vesk-server: SIGHUP: token file read again: " + std::to_string(tokens_->size()) + " tokens (" +
       std::to_string(change.added) + " added, " + std::to_string(change.removed) + " removed)");
}

void ApiHandler::probe(Exchange& exchange, std::function<void(const StoreResult<void>&)> then) {
  probeWaiters_.push_back(std::move(then));
  if (probing_) return;
  probing_ = true;
  // On a thread of its own, so that busy workers cannot hold it up.
  net::post(exchange.checker(), [this, &ioc = exchange.loop(), guard = net::make_work_guard(exchange.loop())]() mutable {
    auto healthy = store_.health();
    net::post(ioc, [this, healthy = std::move(healthy)] {
      probing_ = false;
      if (!healthy) log_("readiness: " + healthy.error().message);
      auto waiters = std::move(probeWaiters_);
      probeWaiters_.clear();
      for (auto& waiter : waiters) waiter(healthy);
    });
    guard.reset();
  });
}

std::shared_ptr<Request> MetricsHandler::begin(Exchange& exchange) {
  return std::make_shared<MetricsRequest>(store_, metrics_, exchange);
}

}  // namespace vesk::server
