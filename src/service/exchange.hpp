// The HTTP exchange with the sharing service over libcurl: one POST of the
// upload request, with the redirects followed here, and the final answer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "service/request.hpp"

namespace vesk {

// The answer is a short JSON object or a short refusal; whatever a service
// sends, no more than this is kept (counted after decompression, so a
// compressed bomb stops here too).
inline constexpr std::size_t kAnswerBodyLimit = 1 << 20;
// Bound on all header lines of one answer, interim answers included, so that
// an endless header block cannot keep the program reading.
inline constexpr std::size_t kHeaderBlockLimit = 256 << 10;
// Requests in all, the first one included.
inline constexpr int kRequestLimit = 10;

struct HttpAnswer {
  long code = 0;
  std::string statusText;
  std::string body;  // at most kAnswerBodyLimit bytes; what arrived if cut off
};

// Posts `body` to `address`, which has passed syntaxFault, with the bearer
// token when it is non-empty (else Basic credentials from the address's user
// info, if any), and follows redirects. Returns the final answer, or the
// transport failure `Post "ADDRESS": CAUSE` ("Get" after a 301, 302 or 303).
Result<HttpAnswer> postRequest(std::string_view address, std::string_view token,
                               const RequestBody& body);

// What the redirect to `location` from `current` leads to, resolved as a URL
// reference, or the cause why it cannot be resolved.
Result<std::string> redirectTarget(std::string_view current, std::string_view location);

}  // namespace vesk
