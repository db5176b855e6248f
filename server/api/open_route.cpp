// POST <base>/api/open/<id>: the first step of an open. A view is leased
// under a key and a ticket drawn for this open, and the blob goes out
// encrypted under that key. Nothing is counted here; what was sent is of no
// use without the key, which the second step gives (key_route.cpp).
#include <algorithm>
#include <array>
#include <chrono>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "common/protocol.hpp"
#include "common/secret_buffer.hpp"
#include "server/api/open_key.hpp"
#include "server/api/route_request.hpp"
#include "server/api/route_table.hpp"
#include "server/time_text.hpp"

namespace vesk::server {
namespace {

namespace net = boost::asio;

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

// A secret no larger than this is read on the worker in the same turn as
// its lease: the loop saves a second trip to the workers, and the little
// it holds before the answer claims its room is bounded by the workers'
// count.
constexpr std::uint64_t kReadWithLeaseBytes = 64 * 1024;

// Whole seconds to wait, at least one, as Retry-After says them.
std::int64_t waitSeconds(std::chrono::milliseconds wait) {
  return std::max<std::int64_t>(1, std::chrono::ceil<std::chrono::seconds>(wait).count());
}

class OpenRequest final : public RouteRequest {
 public:
  using RouteRequest::RouteRequest;
  // The ledger outlives every request; a lease this one still holds there
  // (the loop stopped under it) is let go of here.
  ~OpenRequest() override { letGoLease(); }
  OpenRequest(const OpenRequest&) = delete;
  OpenRequest& operator=(const OpenRequest&) = delete;
  void start() override;

 private:
  void counted(const Refusal& refusal) override { countOpenRefusal(metrics(), refusal); }
  void beginAnswer(LeasedView view, std::shared_ptr<const OpenKey> key, LeasedBlob& first);
  void readPiece();
  void writePiece();
  void onPieceWritten(bool written);
  void renewWhileTaken();
  void endAnswer();
  void releasePieces();
  void abortAnswer(const StoreFailure* failure = nullptr);
  void giveBack(const LeasedView& view);
  void letGoLease();

  // The client's place in the ledger while it holds a lease there: from
  // before the store is asked until the answer has gone out whole (then
  // the lease counts until it runs out or its key is asked for) or the
  // lease is given back.
  SharedLedger* ledger_ = nullptr;
  std::string client_;
  std::optional<LeasedView> view_;
  std::shared_ptr<const OpenKey> answerKey_;  // what the answer in flight is encrypted under
  std::unique_ptr<net::steady_timer> renewal_;  // renews its lease while it is taken
  std::array<std::vector<std::uint8_t>, kAnswerPieces> pieces_;
  std::size_t piecesRead_ = 0;
  std::size_t piecesWritten_ = 0;
  bool reading_ = false;
  bool writing_ = false;
};

void OpenRequest::start() {
  // Every open counts toward the client's pace, one of an unknown id too:
  // probing for ids is paced like everything else.
  SharedLedger& ledger = exchange_.ledger();
  const auto now = std::chrono::steady_clock::now();
  if (const auto wait = ledger.with([&](ClientLedger& held) { return held.takeOpen(exchange_.client(), now); })) {
    const std::int64_t seconds = waitSeconds(*wait);
    return refuse(refusals::tooManyOpens(settings().maxClientOpens, seconds), false,
                  "Retry-After: " + std::to_string(seconds) + "\r\n");
  }
  // A malformed id gets the same answer as an unknown one, so nothing
  // about ids can be learnt by probing.
  if (!isIdShaped(id_)) return refuse(refusals::gone(), false);
  // Each lease whose key is never asked for stays in the store for the
  // lease's length: a client holds only so many at once, over every secret.
  if (const auto wait = ledger.with(
          [&](ClientLedger& held) { return held.holdLease(exchange_.client(), now, settings().openLease); })) {
    const std::int64_t seconds = waitSeconds(*wait);
    return refuse(refusals::tooManyLeases(settings().maxClientLeases, seconds), false,
                  "Retry-After: " + std::to_string(seconds) + "\r\n");
  }
  ledger_ = &ledger;
  client_ = exchange_.client();
  auto drawn = OpenKey::draw();
  auto terms = drawn ? drawn->terms() : std::nullopt;
  if (!terms) {
    api_.log()(LogLevel::error, LogSubject::open, "no random key available for an open");
    exchange_.unclaimAll();
    letGoLease();
    return refuse(refusals::storageFailed(), false);
  }
  auto key = std::make_shared<const OpenKey>(std::move(*drawn));
  exchange_.working();
  auto first = std::make_shared<LeasedBlob>();
  onWorker(
      [&store = api_.store(), id = std::string(id_), terms = std::move(*terms), key, first] {
        auto opening = store.leaseAndRead(id, terms, kReadWithLeaseBytes, *first);
        if (first->read && first->got && !key->apply(0, first->bytes)) {
          first->got = std::unexpected(StoreFailure{StoreFault::internal, "open: the answer's cipher failed"});
        }
        return opening;
      },
      [this, self = self(), key, first](StoreResult<Opening> opening) {
        if (!opening || opening->kind != Opening::Kind::leased) letGoLease();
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
            const Refusal refusal = refusals::inUse(retryAfter(opening->busyFor), leaseEndsIn(opening->busyFor));
            return refuse(refusal, false, "Retry-After: " + std::to_string(refusal.retryAfter) + "\r\n");
          }
          case Opening::Kind::leased: return beginAnswer(std::move(opening->view), key, *first);
        }
      });
}

void OpenRequest::beginAnswer(LeasedView view, std::shared_ptr<const OpenKey> key, LeasedBlob& first) {
  // The answer's room is claimed once the blob's size is known, so that a
  // small secret claims little: its pieces in flight and what the
  // kernel's queue holds of it. Without room the lease goes back at once
  // (it counted nothing) and the client is told the service is busy.
  const std::uint64_t needed = answerMemoryFor(view.size, settings().sendBufferBytes);
  if (!exchange_.claim(needed)) {
    giveBack(view);
    letGoLease();
    return refuse(refusals::busy(), false);
  }

  view_ = std::move(view);
  answerKey_ = std::move(key);
  exchange_.startAnswer(200, "application/octet-stream", view_->size,
                        openFields(settings().basePath, *view_, *answerKey_));
  renewal_ = std::make_unique<net::steady_timer>(exchange_.loop());
  renewWhileTaken();
  if (first.read) {
    if (!first.got) {
      api_.log()(LogLevel::error, LogSubject::storage, first.got.error().message);
      return abortAnswer(&first.got.error());
    }
    pieces_[0] = std::move(first.bytes);
    ++piecesRead_;
    writePiece();
  }
  readPiece();
}

// Reads ahead of the writes, up to kAnswerPieces pieces in memory; each
// piece is encrypted under the open's key on the worker, off the loop.
void OpenRequest::readPiece() {
  if (reading_ || piecesRead_ >= view_->chunkCount || piecesRead_ - piecesWritten_ >= kAnswerPieces) return;
  reading_ = true;
  const std::size_t index = piecesRead_;
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(std::move(pieces_[index % kAnswerPieces]));
  onWorker(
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
        if (!view_) return releasePieces();
        if (exchange_.closed()) return abortAnswer();
        if (!got) {
          api_.log()(LogLevel::error, LogSubject::storage, got.error().message);
          return abortAnswer(&got.error());
        }
        ++piecesRead_;
        writePiece();
        readPiece();
      });
}

void OpenRequest::writePiece() {
  if (writing_ || piecesWritten_ >= piecesRead_) return;
  writing_ = true;
  const auto& piece = pieces_[piecesWritten_ % kAnswerPieces];
  exchange_.writePiece(piece, [this, self = self()](bool written) { onPieceWritten(written); });
}

void OpenRequest::onPieceWritten(bool written) {
  writing_ = false;
  // An answer ended while this piece was being written frees its pieces
  // only now that no write uses them.
  if (!view_) return releasePieces();
  if (!written || exchange_.closed()) return abortAnswer();
  ++piecesWritten_;
  if (piecesWritten_ < view_->chunkCount) {
    writePiece();
    readPiece();
    return;
  }
  // Every byte went out; the lease now waits for the key to be asked for.
  metrics().open(Metrics::Open::sent);
  if (ledger_ != nullptr) {
    const auto until = std::chrono::steady_clock::now() + settings().openLease;
    ledger_->with([&](ClientLedger& held) { held.leaseSent(client_, until); });
    ledger_ = nullptr;
  }
  endAnswer();
  exchange_.unclaimAll();
  exchange_.finishAnswer();
}

// A slow client keeps its lease while it takes the answer: the lease is
// renewed each third of it for as long as the answer goes out, however long
// one piece takes to write, so that it still has most of a lease left for
// the key when the last byte arrives.
void OpenRequest::renewWhileTaken() {
  renewal_->expires_after(settings().openLease / 3);
  renewal_->async_wait([this, self = self(), hold = exchange_.hold()](const beast::error_code& ec) {
    if (ec || !view_) return;
    net::post(exchange_.workers(), [&store = api_.store(), log = api_.log(), view = *view_] {
      if (auto renewed = store.renew(view); !renewed) {
        log(LogLevel::error, LogSubject::storage, renewed.error().message);
      }
    });
    renewWhileTaken();
  });
}

void OpenRequest::endAnswer() {
  view_.reset();
  answerKey_.reset();
  if (renewal_) renewal_->cancel();
  releasePieces();
}

void OpenRequest::releasePieces() {
  if (writing_) return;
  for (auto& piece : pieces_) piece = {};
}

// The answer did not go out whole: the view is given back at once, and
// its key is forgotten. Before the head, the client is told why: a store
// that is gone is as unavailable here as at any other step.
void OpenRequest::abortAnswer(const StoreFailure* failure) {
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

void OpenRequest::letGoLease() {
  if (ledger_ == nullptr) return;
  ledger_->with([&](ClientLedger& held) { held.letGoLease(client_); });
  ledger_ = nullptr;
}

void OpenRequest::giveBack(const LeasedView& view) {
  letGoLease();
  // Nothing waits for it; a failure is logged, and a lease left in place
  // runs out and is given back by the sweep.
  net::post(exchange_.workers(), [&store = api_.store(), log = api_.log(), view] {
    if (auto given = store.giveBack(view); !given) log(LogLevel::error, LogSubject::storage, given.error().message);
  });
}

}  // namespace

std::shared_ptr<RouteRequest> startOpen(const RouteCall& call) { return startRoute<OpenRequest>(call); }

}  // namespace vesk::server
