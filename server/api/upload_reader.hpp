// Reads an upload request body as it arrives: the JSON object
// {"available_in":N,"burn":B,"ciphertext":"BASE64","expires_in":N,"max_views":N}
// in any member order, other members ignored. The ciphertext is decoded
// from base64 straight into the pieces it will be stored in, so an upload
// costs the server its sealed size once, never its text as well.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>

#include "common/base64_decoder.hpp"
#include "common/sealed_blob.hpp"
#include "server/api/json_stream.hpp"
#include "server/api/refusals.hpp"
#include "server/store/store.hpp"

namespace vesk::server {


// What an upload may ask for.
struct UploadBounds {
  std::uint64_t maxBlobBytes = 0;  // largest sealed blob
  std::int64_t maxLifetime = 0;    // largest expires_in, seconds
  std::int64_t maxViews = std::numeric_limits<std::int64_t>::max();  // largest max_views
};

class UploadReader {
 public:
  // Asked before each new piece of the blob is allocated, with the decoded
  // size that the blob may then reach; false refuses the upload as busy, so
  // that the caller can bound what all uploads in flight hold together.
  using Grow = std::function<bool(std::uint64_t capacity)>;

  UploadReader(const UploadBounds& bounds, Grow grow);
  UploadReader(const UploadReader&) = delete;
  UploadReader& operator=(const UploadReader&) = delete;

  // Takes the next piece of the body. Returns the refusal as soon as the
  // body is known to be refused (malformed, a member of the wrong type, a
  // blob over the bound); later pieces are then ignored.
  std::optional<Refusal> feed(std::string_view bytes);

  // The body has ended: the checked upload, or why it is refused. Call once.
  std::expected<NewSecret, Refusal> finish();

  // Decoded bytes of the blob so far.
  std::uint64_t blobBytes() const { return blobBytes_; }

 private:
  enum class Member { none, availableIn, burn, ciphertext, expiresIn, maxViews, other };
  class Events;
  friend class Events;

  bool takeBase64(std::string_view text);
  bool endBase64();
  bool put(const std::uint8_t* bytes, std::size_t size);
  bool refuse(Refusal refusal);

  UploadBounds bounds_;
  Grow grow_;
  std::optional<Refusal> refusal_;

  NewSecret secret_;
  std::uint64_t blobBytes_ = 0;
  std::uint64_t capacity_ = 0;  // what grow_ has allowed so far
  std::optional<std::int64_t> availableIn_, expiresIn_, maxViews_;
  std::optional<bool> burn_;
  bool ciphertextSeen_ = false;

  // Where the JSON stands: containers open, and the member whose value is
  // being read at the top level.
  std::size_t depth_ = 0;
  Member member_ = Member::none;

  Base64Decoder base64_;

  std::unique_ptr<JsonHandler> events_;
  JsonStream json_;
};

}  // namespace vesk::server
