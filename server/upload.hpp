// Reading and checking an upload request before anything is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::server {

// An upload that passed every check. Times are relative to the upload.
struct Upload {
  std::vector<std::uint8_t> blob;
  std::int64_t availableIn = 0;  // seconds, 0 <= availableIn < expiresIn
  std::int64_t expiresIn = 0;    // seconds, 1 <= expiresIn <= the maximum
  std::int64_t maxViews = 1;     // >= 1
  bool burn = false;
};

// Why an upload was refused: the HTTP status and a short reason for the
// answer's body.
struct Refusal {
  int status = 400;
  std::string reason;
};

struct UploadLimits {
  std::size_t maxBytes = 0;      // largest sealed blob
  std::int64_t maxLifetime = 0;  // largest expires_in, seconds
};

// The largest request body worth reading for `maxBytes`: the blob's base64
// and room for the other members and some white space.
std::size_t maxRequestBytes(std::size_t maxBytes);

// Parses the JSON body {"available_in":N,"burn":B,"ciphertext":"BASE64",
// "expires_in":N,"max_views":N} and checks it against `limits`. Members
// beyond these five are ignored. Refuses with 400 for malformed JSON, a
// missing member or one of the wrong type, a ciphertext that is not
// base64 or is shorter than a sealed blob can be, and a limit out of
// range; with 413 for a blob over the size limit.
std::expected<Upload, Refusal> parseUpload(std::string_view body, const UploadLimits& limits);

}  // namespace vesk::server
