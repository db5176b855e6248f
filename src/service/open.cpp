// The open request and its answer: a sealed blob, read straight into one
// buffer of its announced size, or a refusal read by its code.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/rfc3339.hpp"
#include "common/text.hpp"
#include "service/answer.hpp"
#include "service/messages.hpp"
#include "service/service.hpp"
#include "transport/transport.hpp"

namespace vesk {
namespace {

// A refusal is a sentence and a code; no more of one is kept.
constexpr std::size_t kRefusalLimit = 16 << 10;
// Without a length announced, the blob's buffer starts at this size and
// doubles.
constexpr std::size_t kFirstGuess = 64 << 10;

// Takes the body of the open answer: a 200's blob into a buffer of the
// announced size (so that a large blob is never copied or held twice), any
// other answer's refusal into a short text.
class OpenSink final : public AnswerSink {
 public:
  OpenSink(const OpenProgress& progress, const BlobArrival& arrival)
      : progress_(progress), arrival_(arrival) {}

  void begin(const AnswerHead& head) override {
    code_ = head.code;
    if (code_ != 200) return;
    announced_ = head.contentLength();
    // The announced length sizes the buffer only when it is the length of
    // the blob itself; a compressed answer unfolds to some other size.
    const bool plain = !head.field("content-encoding").has_value();
    if (announced_ && plain && *announced_ <= kOpenAnswerLimit) {
      blob_ = SecretBytes::forOverwrite(static_cast<std::size_t>(*announced_));
    } else {
      announced_.reset();
    }
  }

  bool take(std::span<const char> bytes) override {
    if (code_ != 200) {
      const std::size_t room = kRefusalLimit - refusal_.size();
      refusal_.append(bytes.data(), std::min(room, bytes.size()));
      return bytes.size() <= room;
    }
    if (bytes.size() > blob_.size() - used_) {
      // More than announced (or nothing was): a larger buffer, the old one
      // wiped as it goes.
      if (announced_) return false;
      SecretBytes larger =
          SecretBytes::forOverwrite(std::max({blob_.size() * 2, used_ + bytes.size(), kFirstGuess}));
      if (used_ > 0) std::memcpy(larger.data(), blob_.data(), used_);
      blob_ = std::move(larger);
    }
    std::memcpy(blob_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    if (progress_) progress_(used_, announced_);
    if (arrival_ && announced_) arrival_(blob_.span().first(used_), *announced_);
    return true;
  }

  // The blob, exactly as long as what arrived.
  SecretBytes takeBlob() {
    if (used_ == blob_.size()) return std::move(blob_);
    SecretBytes exact(std::span<const std::uint8_t>(blob_.span().first(used_)));
    blob_.wipe();
    return exact;
  }
  const std::string& refusal() const { return refusal_; }
  std::optional<std::uint64_t> announced() const { return announced_; }

 private:
  const OpenProgress& progress_;
  const BlobArrival& arrival_;
  long code_ = 0;
  std::optional<std::uint64_t> announced_;
  SecretBytes blob_;
  std::size_t used_ = 0;
  std::string refusal_;
};

std::optional<std::int64_t> viewsLeftOf(std::optional<std::string_view> text) {
  if (!text || text->empty() || text->size() > 15) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size() || value < 0) return std::nullopt;
  return value;
}

std::optional<std::int64_t> timeOf(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const auto instant = parseRfc3339(*text);
  if (!instant) return std::nullopt;
  return instant->seconds;
}

bool isOctetStream(std::optional<std::string_view> contentType) {
  if (!contentType) return false;
  const std::string_view type = trimBlanks(contentType->substr(0, contentType->find(';')));
  return equalsIgnoringCase(type, "application/octet-stream");
}

Result<OpenAnswer> refused(const HttpAnswer& answer, const std::string& body) {
  const std::optional<Refusal> refusal = decodeRefusal(body);
  if (!refusal) return fail(refusalFailure(answer.statusText, body));
  const std::string_view code = refusal->code;
  if (answer.code() == 404 && code == "gone") {
    OpenAnswer gone;
    gone.kind = OpenAnswer::Kind::gone;
    return gone;
  }
  if (answer.code() == 403 && code == "not_yet") {
    OpenAnswer notYet;
    notYet.kind = OpenAnswer::Kind::notYet;
    notYet.availableAt = timeOf(refusal->availableAt);
    return notYet;
  }
  if (answer.code() == 503 && code == "busy") {
    return fail(serviceBusy(answer.head.field("retry-after").value_or("")));
  }
  if (answer.code() == 503 && code == "unavailable") return fail(std::string(kStorageUnavailable));
  return fail(refusalFailure(answer.statusText, refusal->error));
}

}  // namespace

Result<OpenAnswer> openSecret(std::string_view address, const OpenProgress& progress,
                              const BlobArrival& arrival) {
  if (auto fault = syntaxFault(address)) return fail(addressFailure(address, *fault));
  OpenSink sink(progress, arrival);
  auto answer = postRequest({.address = address,
                             .contentType = {},
                             .bearerToken = {},
                             .body = nullptr,
                             .answerLimit = kOpenAnswerLimit,
                             .sink = &sink});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->code() != 200) return refused(*answer, sink.refusal());

  if (answer->overLimit) return fail(openAnswerTooLarge(kOpenAnswerLimit));
  if (!answer->cutShort.empty()) {
    const auto announced = sink.announced();
    return fail(openAnswerCutShort(answer->bodyBytes,
                                   announced ? std::to_string(*announced) : "an unknown number of",
                                   answer->cutShort));
  }
  const auto contentType = answer->head.field("content-type");
  if (!isOctetStream(contentType)) {
    return fail(unexpectedOpenAnswer("200 with Content-Type " +
                                     quotedForm(contentType.value_or(""))));
  }
  OpenAnswer opened;
  opened.kind = OpenAnswer::Kind::opened;
  opened.blob = sink.takeBlob();
  opened.viewsLeft = viewsLeftOf(answer->head.field("vesk-views-left"));
  opened.expiresAt = timeOf(answer->head.field("vesk-expires-at"));
  return opened;
}

}  // namespace vesk
