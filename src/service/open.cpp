// The two requests of an open and their answers: the wrapped blob, read
// straight into one buffer of its announced size, and the key released for
// it; a secret's state and its deletion. Refusals are read by their code.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/protocol.hpp"
#include "common/rfc3339.hpp"
#include "common/text.hpp"
#include "service/answer.hpp"
#include "service/messages.hpp"
#include "service/service.hpp"
#include "transport/transport.hpp"

namespace vesk {
namespace {

// A refusal is a sentence and a code, a state or a released key a few
// members; no more of one is kept.
constexpr std::size_t kShortAnswerLimit = 16 << 10;
// Without a length announced, the blob's buffer starts at this size and
// doubles.
constexpr std::size_t kFirstGuess = 64 << 10;
using protocol::kOpenKeyLength;
using protocol::kTicketLength;
constexpr std::string_view kTicketField = protocol::kOpenTicketField;

// Takes the body of the first answer of an open: a 200's wrapped blob into
// a buffer of the announced size (so that a large blob is never copied or
// held twice), any other answer's refusal into a short text.
class OpenSink final : public AnswerSink {
 public:
  explicit OpenSink(const OpenProgress& progress) : progress_(progress) {}

  void begin(const AnswerHead& head) override {
    code_ = head.code;
    if (code_ != 200) return;
    announced_ = head.contentLength();
    // The announced length sizes the buffer only when it is the length of
    // the blob itself; a compressed answer unfolds to some other size.
    const bool plain = !head.field("content-encoding").has_value();
    if (announced_ && plain && *announced_ <= kOpenAnswerLimit) {
      blob_.reserve(static_cast<std::size_t>(*announced_));
    } else {
      announced_.reset();
    }
  }

  bool take(std::span<const char> bytes) override {
    if (code_ != 200) {
      const std::size_t room = kShortAnswerLimit - refusal_.size();
      refusal_.append(bytes.data(), std::min(room, bytes.size()));
      return bytes.size() <= room;
    }
    // No more than announced; without an announcement the buffer grows,
    // from a first guess on.
    if (announced_ && bytes.size() > *announced_ - blob_.size()) return false;
    if (blob_.capacity() == 0) blob_.reserve(kFirstGuess);
    blob_.append(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    if (progress_) progress_(blob_.size(), announced_);
    return true;
  }

  SecretBuffer takeBlob() { return std::move(blob_); }
  const std::string& refusal() const { return refusal_; }
  std::optional<std::uint64_t> announced() const { return announced_; }

 private:
  const OpenProgress& progress_;
  long code_ = 0;
  std::optional<std::uint64_t> announced_;
  SecretBuffer blob_;
  std::string refusal_;
};

// Takes a short answer that may hold a key.
class ShortSecretSink final : public AnswerSink {
 public:
  void begin(const AnswerHead&) override {}
  bool take(std::span<const char> bytes) override {
    const std::size_t room = kShortAnswerLimit - body_.size();
    body_.append(std::string_view(bytes.data(), std::min(room, bytes.size())));
    return bytes.size() <= room;
  }
  std::string_view body() const { return body_.text(); }

 private:
  SecretBuffer body_;
};

std::optional<std::int64_t> wholeNumber(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->size() > 15) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value < 0) return std::nullopt;
  return value;
}

std::optional<std::int64_t> timeOf(std::string_view text) {
  const auto instant = parseRfc3339(text);
  if (!instant) return std::nullopt;
  return instant->seconds;
}

bool isOctetStream(std::optional<std::string_view> contentType) {
  if (!contentType) return false;
  const std::string_view type = trimBlanks(contentType->substr(0, contentType->find(';')));
  return equalsIgnoringCase(type, "application/octet-stream");
}

bool isJson(std::optional<std::string_view> contentType) {
  if (!contentType) return false;
  const std::string_view type = trimBlanks(contentType->substr(0, contentType->find(';')));
  return equalsIgnoringCase(type, "application/json");
}

bool isTicket(std::string_view text) {
  return text.size() == kTicketLength && decodeSecretBase64Url(text).has_value();
}

// A refusal the caller does not act on by itself: a busy service, storage
// out of reach (both with kind unavailable: the same request may go again),
// or any other, worded by its sentence. `consequence` tells what the
// refusal left as it was.
std::unexpected<Failure> otherRefusal(const HttpAnswer& answer, const std::optional<Refusal>& refusal,
                                      std::string_view body, std::string_view consequence) {
  const FailureKind kind = answer.code() == 503 ? FailureKind::unavailable : FailureKind::run;
  if (!refusal) return fail(kind, refusalFailure(answer.statusText, body));
  if (answer.code() == 503 && refusal->code == "busy") {
    return fail(FailureKind::unavailable,
                serviceBusy(answer.head.field("retry-after").value_or(""), consequence));
  }
  if (answer.code() == 503 && refusal->code == "unavailable") {
    return fail(FailureKind::unavailable, storageUnavailable(consequence));
  }
  return fail(kind, refusalFailure(answer.statusText, refusal->error));
}

bool isRefusal(const HttpAnswer& answer, const std::optional<Refusal>& refusal, long code,
               std::string_view word) {
  return refusal && answer.code() == code && refusal->code == word;
}

Result<OpenAnswer> openRefused(const HttpAnswer& answer, const std::string& body) {
  const std::optional<Refusal> refusal = decodeRefusal(body);
  OpenAnswer open;
  if (isRefusal(answer, refusal, 404, "gone")) {
    open.kind = OpenAnswer::Kind::gone;
    return open;
  }
  if (isRefusal(answer, refusal, 403, "not_yet")) {
    open.kind = OpenAnswer::Kind::notYet;
    open.availableAt = timeOf(refusal->availableAt);
    return open;
  }
  if (isRefusal(answer, refusal, 409, "in_use")) {
    open.kind = OpenAnswer::Kind::inUse;
    open.retryAfter = wholeNumber(answer.head.field("retry-after"));
    if (refusal->leaseEndsIn && *refusal->leaseEndsIn > 0) open.leaseEndsIn = refusal->leaseEndsIn;
    return open;
  }
  return otherRefusal(answer, refusal, body, kNoViewCounted);
}

}  // namespace

Result<OpenAnswer> openSecret(std::string_view address, const OpenProgress& progress) {
  if (auto fault = syntaxFault(address)) return fail(addressFailure(address, *fault));
  OpenSink sink(progress);
  auto answer = sendRequest({.method = HttpMethod::post,
                             .address = address,
                             .contentType = {},
                             .bearerToken = {},
                             .fields = {},
                             .body = nullptr,
                             .answerLimit = kOpenAnswerLimit,
                             .sink = &sink});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->code() != 200) return openRefused(*answer, sink.refusal());

  if (answer->overLimit) return fail(openAnswerTooLarge(kOpenAnswerLimit));
  if (!answer->cutShort.empty()) {
    const auto announced = sink.announced();
    return fail(openAnswerCutShort(answer->bodyBytes,
                                   announced ? std::to_string(*announced) : "an unknown number of",
                                   answer->cutShort));
  }
  const auto contentType = answer->head.field("content-type");
  if (!isOctetStream(contentType)) {
    return fail(unexpectedServiceAnswer("200 with Content-Type " + quotedForm(contentType.value_or("")),
                                     kNoViewCounted));
  }
  const auto ticket = answer->head.field(kTicketField);
  if (!ticket || !isTicket(*ticket)) {
    return fail(unexpectedServiceAnswer("200 without a well-formed " + std::string(kTicketField),
                                     kNoViewCounted));
  }
  Result<OpenAnswer> leased(std::in_place);
  leased->kind = OpenAnswer::Kind::leased;
  leased->wrapped = sink.takeBlob();
  leased->ticket.assign(*ticket);
  return leased;
}

Result<KeyAnswer> releaseKey(std::string_view address, std::string_view ticket) {
  if (auto fault = syntaxFault(address)) return fail(addressFailure(address, *fault));
  const RequestField fields[] = {{kTicketField, ticket}};
  ShortSecretSink sink;
  auto answer = sendRequest({.method = HttpMethod::post,
                             .address = address,
                             .contentType = {},
                             .bearerToken = {},
                             .fields = fields,
                             .body = nullptr,
                             .answerLimit = kShortAnswerLimit,
                             .sink = &sink});
  if (!answer) {
    // The answer may have been lost after the view was counted: asking
    // again with the same ticket gives the same key.
    return fail(FailureKind::unavailable, viewMayBeCounted(answer.error().message));
  }
  const std::string_view body = sink.body();
  if (answer->code() != 200) {
    const std::optional<Refusal> refusal = decodeRefusal(body);
    KeyAnswer refused;
    if (isRefusal(*answer, refusal, 404, "ticket_unknown")) {
      refused.kind = KeyAnswer::Kind::ticketUnknown;
      return refused;
    }
    if (isRefusal(*answer, refusal, 404, "gone")) {
      refused.kind = KeyAnswer::Kind::gone;
      return refused;
    }
    // A failure of the service here may come after the view was counted
    // and before its answer: the same ticket may be shown again, and
    // counts it once at most.
    if (answer->code() >= 500) {
      auto failed = otherRefusal(*answer, refusal, body, kViewMayBeCounted);
      if (failed.error().message.find(kViewMayBeCounted) == std::string::npos) {
        failed.error().message = viewMayBeCounted(failed.error().message);
      }
      failed.error().kind = FailureKind::unavailable;
      return failed;
    }
    return otherRefusal(*answer, refusal, body, {});
  }
  if (!answer->cutShort.empty()) {
    return fail(FailureKind::unavailable,
                viewMayBeCounted(keyAnswerCutShort(answer->cutShort)));
  }
  const std::optional<KeyRelease> release =
      isJson(answer->head.field("content-type")) ? decodeKeyRelease(body) : std::nullopt;
  std::optional<SecretBuffer> key;
  if (release && release->key.size() == kOpenKeyLength) key = decodeSecretBase64Url(release->key.text());
  if (!key || key->size() != kOpenKeyBytes) {
    return fail(unexpectedServiceAnswer("200 without a well-formed key", kViewMayBeCounted));
  }
  KeyAnswer released;
  released.kind = KeyAnswer::Kind::released;
  released.key = std::move(*key);
  released.viewsLeft = release->viewsLeft;
  if (released.viewsLeft && *released.viewsLeft < 0) released.viewsLeft.reset();
  released.expiresAt = timeOf(release->expiresAt);
  return released;
}

namespace {

// A request without a body or fields of its own, whose answer is short.
HttpRequest bareRequest(HttpMethod method, std::string_view address) {
  return {.method = method,
          .address = address,
          .contentType = {},
          .bearerToken = {},
          .fields = {},
          .body = nullptr,
          .answerLimit = kShortAnswerLimit,
          .sink = nullptr};
}

}  // namespace

Result<SecretStatus> secretStatus(std::string_view address) {
  if (auto fault = syntaxFault(address)) return fail(addressFailure(address, *fault));
  auto answer = sendRequest(bareRequest(HttpMethod::get, address));
  if (!answer) return std::unexpected(std::move(answer.error()));
  SecretStatus status;
  if (answer->code() != 200) {
    const std::optional<Refusal> refusal = decodeRefusal(answer->body);
    if (isRefusal(*answer, refusal, 404, "gone")) return status;
    return otherRefusal(*answer, refusal, answer->body, {});
  }
  const std::optional<SecretState> state =
      answer->cutShort.empty() && isJson(answer->head.field("content-type"))
          ? decodeSecretState(answer->body)
          : std::nullopt;
  if (!state) return fail(unexpectedServiceAnswer("200 that is not a secret's state", {}));
  if (state->state == "ready") {
    status.state = SecretStatus::State::ready;
  } else if (state->state == "not_yet") {
    status.state = SecretStatus::State::notYet;
  } else if (state->state == "in_use") {
    status.state = SecretStatus::State::inUse;
  } else {
    return fail(unexpectedServiceAnswer("a secret in the state " + quotedForm(state->state), {}));
  }
  if (state->viewsLeft && *state->viewsLeft >= 0) status.viewsLeft = state->viewsLeft;
  status.expiresAt = timeOf(state->expiresAt);
  status.availableAt = timeOf(state->availableAt);
  if (status.state == SecretStatus::State::inUse && state->leaseEndsIn && *state->leaseEndsIn > 0) {
    status.leaseEndsIn = state->leaseEndsIn;
  }
  return status;
}

Result<bool> deleteSecret(std::string_view address) {
  if (auto fault = syntaxFault(address)) return fail(addressFailure(address, *fault));
  auto answer = sendRequest(bareRequest(HttpMethod::del, address));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Only the one answer of a deletion counts: a 200 could be a state, from
  // a request that a redirect made a GET.
  if (answer->code() == 204) return true;
  const std::optional<Refusal> refusal = decodeRefusal(answer->body);
  if (isRefusal(*answer, refusal, 404, "gone")) return false;
  if (answer->code() >= 200 && answer->code() < 300) {
    return fail(unexpectedServiceAnswer(answer->statusText, kNothingDeleted));
  }
  return otherRefusal(*answer, refusal, answer->body, kNothingDeleted);
}

}  // namespace vesk
