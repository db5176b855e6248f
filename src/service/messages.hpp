// Every message text of the service API, in one place. Text that comes from
// the service passes through harmlessText before it can reach a terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/protocol.hpp"

namespace vesk {

// "server: STATUS: BODY", the body trimmed of white space.
std::string refusalFailure(std::string_view statusText, std::string_view body);
// "unexpected server response: BODY", the whole body.
std::string unexpectedAnswerFailure(std::string_view body);

// Share links. None quotes the link: its fragment holds the key.
inline constexpr std::string_view kLinkWithoutKey =
    "damaged link: there is no \"#\" and no key after it";
inline constexpr std::string_view kLinkWithoutId =
    "damaged link: it does not name a secret (\"/s/\" and an id before \"#\")";
inline std::string badLinkId(std::size_t length) {
  return "damaged link: its id is " + std::to_string(length) +
         " characters long, where a secret's id is " + std::to_string(protocol::kIdLength) +
         " characters of base64url";
}
inline constexpr std::string_view kLinkNotHttp = "damaged link: it is not an http or https address";

// Opening, a secret's state and its deletion. Each message of a failed
// request ends with what it left as it was, the `consequence`, when that is
// not empty.
inline constexpr std::string_view kNoViewCounted = "no view was counted";
inline constexpr std::string_view kViewMayBeCounted = "the view may have been counted";
inline constexpr std::string_view kNothingDeleted = "nothing was deleted";
// "unexpected answer from the service: WHAT; CONSEQUENCE".
std::string unexpectedServiceAnswer(std::string_view what, std::string_view consequence);
std::string openAnswerCutShort(std::uint64_t received, std::string_view expected,
                               std::string_view cause);
std::string keyAnswerCutShort(std::string_view cause);
std::string openAnswerTooLarge(std::uint64_t limit);
std::string serviceBusy(std::string_view retryAfter, std::string_view consequence);
std::string storageUnavailable(std::string_view consequence);
// The failure's text and "; the view may have been counted".
std::string viewMayBeCounted(std::string_view failure);

}  // namespace vesk
