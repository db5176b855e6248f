/*
 * Collects one upload from a JSON body that arrives in pieces and holds the decoded blob, never
 * the whole text. The feed method drives the JSON parser, which calls back into the nested
 * handler; that handler tracks nesting depth and the current top-level member in the reader's own
 * fields, and passes ciphertext text through the base64 decoder into blob chunks. The first
 * refusal is stored and ends the upload. Presence and limits can be judged only once the body has
 * ended, so finish checks those and then hands the upload over.
 */
#include "server/api/upload_reader.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <memory>

#include "common/text.hpp"

namespace vesk::server {
namespace {

constexpr std::string_view kAvailableIn = "available_in";
constexpr std::string_view kBurn = "burn";
constexpr std::string_view kCiphertext = "ciphertext";
constexpr std::string_view kExpiresIn = "expires_in";
constexpr std::string_view kMaxViews = "max_views";

}  // namespace

// Turns the JSON events into the upload's members. Only the top-level
// object's members count; whatever an unknown member holds is skipped.
class UploadReader::Events final : public JsonHandler {
 public:
  explicit Events(UploadReader& reader) : r_(reader) {}

  bool objectStart() override { return container(); }
  bool arrayStart() override {
    // An object is the one value accepted at depth 0, so arrays and scalars are each turned away
    // there.
    if (r_.depth_ == 0) return r_.refuse(refusals::notAnObject());
    return container();
  }
  bool objectEnd() override { return leave(); }
  bool arrayEnd() override { return leave(); }

  bool key(std::string_view name, bool cut) override {
    // Keys of nested objects leave the current member alone: in {"x":{"burn":1},"burn":true} only
    // the second burn counts.
    if (r_.depth_ != 1) return true;
    Member member = Member::other;
    // A cut name is not the full name, so it is never matched and its value is skipped like an
    // unknown member's.
    if (!cut) {
      if (name == kAvailableIn) member = Member::availableIn;
      if (name == kBurn) member = Member::burn;
      if (name == kCiphertext) member = Member::ciphertext;
      if (name == kExpiresIn) member = Member::expiresIn;
      if (name == kMaxViews) member = Member::maxViews;
    }
    // A filled optional doubles as the mark that its member was seen. The ciphertext is streamed
    // into chunks and has no optional, hence its own flag. Repeated unknown members pass.
    const bool seen = (member == Member::availableIn && r_.availableIn_) ||
                      (member == Member::burn && r_.burn_) ||
                      (member == Member::ciphertext && r_.ciphertextSeen_) ||
                      (member == Member::expiresIn && r_.expiresIn_) ||
                      (member == Member::maxViews && r_.maxViews_);
    // Two values for one limit leave it unclear which was meant.
    if (seen) return r_.refuse(refusals::duplicateMember(name));
    r_.member_ = member;
    return true;
  }

  bool stringStart() override {
    if (r_.depth_ == 0) return r_.refuse(refusals::notAnObject());
    if (r_.depth_ != 1) return true;
    if (r_.member_ == Member::ciphertext) {
      r_.ciphertextSeen_ = true;
      return true;
    }
    return wrongType();
  }
  bool stringPiece(std::string_view piece) override {
    if (r_.depth_ != 1 || r_.member_ != Member::ciphertext) return true;
    return r_.takeBase64(piece);
  }
  bool stringEnd() override {
    if (r_.depth_ != 1 || r_.member_ != Member::ciphertext) return true;
    return r_.endBase64();
  }

  bool number(std::string_view text, bool cut) override {
    if (r_.depth_ == 0) return r_.refuse(refusals::notAnObject());
    if (r_.depth_ != 1) return true;
    std::optional<std::int64_t>* target = nullptr;
    std::string_view name;
    switch (r_.member_) {
      case Member::availableIn: target = &r_.availableIn_; name = kAvailableIn; break;
      case Member::expiresIn: target = &r_.expiresIn_; name = kExpiresIn; break;
      case Member::maxViews: target = &r_.maxViews_; name = kMaxViews; break;
      case Member::other:
      case Member::none: return true;
      default: return wrongType();
    }
    // Checked before parsing because from_chars would stop at the point or exponent and the value
    // would be reported as out of range. Even 1e3 and 5.0 are refused, although both are whole in
    // value.
    if (text.find_first_of(".eE") != std::string_view::npos) return r_.refuse(refusals::notWholeNumber(name));
    // The digits of a cut number could parse cleanly as a smaller value, so it is refused
    // unparsed.
    if (cut) return r_.refuse(refusals::outOfRange(name));
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
      return r_.refuse(refusals::outOfRange(name));
    }
    *target = value;
    return true;
  }

  bool boolean(bool value) override {
    if (r_.depth_ == 0) return r_.refuse(refusals::notAnObject());
    if (r_.depth_ != 1) return true;
    if (r_.member_ == Member::burn) {
      r_.burn_ = value;
      return true;
    }
    return wrongType();
  }

  bool null() override {
    if (r_.depth_ == 0) return r_.refuse(refusals::notAnObject());
    if (r_.depth_ != 1) return true;
    return wrongType();
  }

 private:
  bool container() {
    // A container as the value of a known member is a type error; under an unknown member it is
    // entered, and the greater depth makes the other events ignore its contents.
    if (r_.depth_ == 1 && !wrongType()) return false;
    ++r_.depth_;
    return true;
  }
  bool leave() {
    --r_.depth_;
    return true;
  }
  // A known member whose value has another type than it must.
  bool wrongType() {
    switch (r_.member_) {
      case Member::availableIn: return r_.refuse(refusals::notWholeNumber(kAvailableIn));
      case Member::expiresIn: return r_.refuse(refusals::notWholeNumber(kExpiresIn));
      case Member::maxViews: return r_.refuse(refusals::notWholeNumber(kMaxViews));
      case Member::burn: return r_.refuse(refusals::notBoolean(kBurn));
      case Member::ciphertext: return r_.refuse(refusals::notBase64String(kCiphertext));
      default: return true;
    }
  }

  UploadReader& r_;
};

// The parser is bound to the handler object, so events_ must be constructed first; the member
// order in the class ensures that.
UploadReader::UploadReader(const UploadBounds& bounds, Grow grow)
    : bounds_(bounds),
      grow_(std::move(grow)),
      events_(std::make_unique<Events>(*this)),
      json_(*events_) {}

// Keeps the first refusal, so a later one cannot hide the cause. The constant false lets callers
// refuse and stop in one return statement.
bool UploadReader::refuse(Refusal refusal) {
  if (!refusal_) refusal_ = std::move(refusal);
  return false;
}

// Appends decoded bytes to the blob, starting a new piece whenever the last
// one is full.
bool UploadReader::put(const std::uint8_t* bytes, std::size_t size) {
  // The bound is checked before a byte over it is kept.
  if (size > bounds_.maxBlobBytes - blobBytes_) return refuse(refusals::secretTooLarge(bounds_.maxBlobBytes));
  auto& chunks = secret_.blob.chunks;
  while (size > 0) {
    if (chunks.empty() || chunks.back().size() == kBlobChunkBytes) {
      // The last chunk gets only what the bound still allows, so neither the reservation nor the
      // capacity asked for exceeds maxBlobBytes.
      const std::uint64_t room = std::min<std::uint64_t>(kBlobChunkBytes, bounds_.maxBlobBytes - blobBytes_);
      // The callback receives the total the blob may reach, not the increase, and is asked before
      // the chunk is allocated.
      if (blobBytes_ + room > capacity_) {
        if (!grow_(blobBytes_ + room)) return refuse(refusals::busy());
        capacity_ = blobBytes_ + room;
      }
      chunks.emplace_back();
      chunks.back().reserve(static_cast<std::size_t>(room));
    }
    auto& chunk = chunks.back();
    const std::size_t take = std::min(size, kBlobChunkBytes - chunk.size());
    chunk.insert(chunk.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
    blobBytes_ += take;
  }
  return true;
}

bool UploadReader::takeBase64(std::string_view text) {
  // Decoded a batch at a time; a group split between two pieces waits in
  // the decoder.
  constexpr std::size_t kBatch = 4 * 1024;
  std::uint8_t out[Base64Decoder::maxDecoded(kBatch)];
  for (std::size_t at = 0; at < text.size(); at += kBatch) {
    const auto produced = base64_.update(text.substr(at, kBatch), out);
    if (!produced) return refuse(refusals::notBase64());
    if (!put(out, *produced)) return false;
  }
  return true;
}

bool UploadReader::endBase64() {
  // Flushes a last group that was left incomplete, which can yield at most two bytes.
  std::uint8_t out[2];
  const auto produced = base64_.finish(out);
  if (!produced) return refuse(refusals::notBase64());
  return put(out, *produced);
}

std::optional<Refusal> UploadReader::feed(std::string_view bytes) {
  if (refusal_) return refusal_;
  const JsonStream::Status status = json_.feed(bytes);
  // When a handler has already refused, its more exact reason stands and this one is dropped.
  if (status == JsonStream::Status::malformed) refuse(refusals::notJson(json_.offset()));
  return refusal_;
}

std::expected<NewSecret, Refusal> UploadReader::finish() {
  // A body that ends in mid-value was never malformed while it was fed, so the truncation shows up
  // only here.
  if (!refusal_ && json_.finish() != JsonStream::Status::done) refuse(refusals::notJson(json_.offset()));
  if (refusal_) return std::unexpected(*refusal_);

  if (!availableIn_) return std::unexpected(refusals::missingMember(kAvailableIn));
  if (!burn_) return std::unexpected(refusals::missingMember(kBurn));
  if (!ciphertextSeen_) return std::unexpected(refusals::missingMember(kCiphertext));
  if (!expiresIn_) return std::unexpected(refusals::missingMember(kExpiresIn));
  if (!maxViews_) return std::unexpected(refusals::missingMember(kMaxViews));

  // From here on each optional is known to be filled, so it may be dereferenced.
  if (blobBytes_ < kSealedOverhead) return std::unexpected(refusals::tooShort(kSealedOverhead));
  if (*maxViews_ < 1) return std::unexpected(refusals::noViews());
  if (*maxViews_ > bounds_.maxViews) return std::unexpected(refusals::tooManyViews(bounds_.maxViews));
  if (*expiresIn_ < 1) return std::unexpected(refusals::noLifetime());
  if (*expiresIn_ > bounds_.maxLifetime) return std::unexpected(refusals::lifetimeTooLong(bounds_.maxLifetime));
  if (*availableIn_ < 0) return std::unexpected(refusals::negativeDelay());
  // The delay must end before the lifetime does: with expires_in 3600, an available_in of 3599
  // passes and 3600 is refused.
  if (*availableIn_ >= *expiresIn_) return std::unexpected(refusals::availableAfterExpiry());

  secret_.availableIn = *availableIn_;
  secret_.expiresIn = *expiresIn_;
  secret_.maxViews = *maxViews_;
  secret_.burn = *burn_;
  // Moves the chunks out instead of copying them, which leaves the reader without its upload.
  return std::move(secret_);
}

}  // namespace vesk::server
