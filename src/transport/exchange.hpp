// Bounds and pieces of the HTTP exchange that tests look at. Private to
// transport.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "transport/transport.hpp"

namespace vesk {

// Bound on all header lines of one answer, interim answers included, so that
// an endless header block cannot keep the program reading.
inline constexpr std::size_t kHeaderBlockLimit = 256 << 10;
// Requests in all, the first one included.
inline constexpr int kRequestLimit = 10;

// What the redirect to `location` from `current` leads to, resolved as a URL
// reference, or the cause why it cannot be resolved. The target may carry a
// password in its user info.
Result<SecretBuffer> redirectTarget(std::string_view current, std::string_view location);

// The status text of an HTTP/1.x status line (without its line ending): what
// follows the protocol version and its blank, further leading blanks removed.
std::string_view statusTextOfLine(std::string_view statusLine);

// The status text of an answer that carries no reason phrase (HTTP/2 and
// later): the code, one blank and the standard phrase, which is empty for a
// code that has none.
std::string statusTextOfCode(long code);

// The standard reason phrase of a registered status code, or empty.
std::string_view reasonPhrase(long code);

}  // namespace vesk
