// POST <base>/api/cli: a sealed secret is stored, and its id answered.
#include <algorithm>
#include <array>
#include <chrono>

#include "common/protocol.hpp"
#include "common/system.hpp"
#include "common/text.hpp"
#include "server/api/route_request.hpp"
#include "server/api/route_table.hpp"
#include "server/api/upload_reader.hpp"

namespace vesk::server {
namespace {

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

class UploadRequest final : public RouteRequest {
 public:
  using RouteRequest::RouteRequest;

  void start() override;
  bool takesBody() const override { return true; }
  void bodyRead(BodyEnd end) override;

 private:
  void counted(const Refusal& refusal) override {
    const bool failed = refusal.status >= 500 && refusal.code != "busy";
    metrics().upload(failed ? Metrics::Upload::failed : Metrics::Upload::refused);
  }
  void storeSecret(NewSecret secret, int attempt);

  std::string owner_;  // ownerOf() the uploading client: whose share of the store the upload takes
  std::unique_ptr<UploadReader> upload_;
  std::optional<Refusal> bodyRefusal_;
};

void UploadRequest::start() {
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
  // A page can send a form or text/plain to another site without asking
  // first; only a program, or a page of this site, sends JSON. Refused
  // before it spends the client's pace.
  const auto& type = request.contentType();
  if (!type || !equalsIgnoringCase(trimBlanks(std::string_view(*type).substr(0, type->find(';'))), "application/json")) {
    return refuse(refusals::notJson(), true);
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

  upload_ = std::make_unique<UploadReader>(UploadBounds{maxBlob, settings().maxLifetime, settings().maxViews},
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

void UploadRequest::bodyRead(BodyEnd end) {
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

void UploadRequest::storeSecret(NewSecret secret, int attempt) {
  exchange_.working();
  const auto id = newId();
  if (!id) {
    api_.log()(LogLevel::error, LogSubject::upload, "no random id available");
    exchange_.unclaimAll();
    return refuse(refusals::storageFailed(), false);
  }
  secret.owner = owner_;
  auto shared = std::make_shared<NewSecret>(std::move(secret));
  onWorker([&store = api_.store(), id = *id, shared] { return store.put(id, *shared); },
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
               api_.log()(LogLevel::error, LogSubject::storage, stored.error().message);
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

}  // namespace

std::shared_ptr<RouteRequest> startUpload(const RouteCall& call) { return startRoute<UploadRequest>(call); }

}  // namespace vesk::server
