// Every message text of the HTTP exchange, in one place. Text that comes
// from a server or from libcurl passes through harmlessText before it can
// reach a terminal.
#pragma once

#include <string>
#include <string_view>

#include "transport/transport.hpp"

namespace vesk {

// Causes of transport failures that are found here rather than by libcurl.
inline constexpr std::string_view kNoSchemeCause = "no http or https scheme in address";
inline constexpr std::string_view kNoHostCause = "no host in address";
inline constexpr std::string_view kRedirectLimitCause = "stopped after 10 redirects";
inline constexpr std::string_view kBadHeaderValueCause =
    "the bearer token holds a control character and cannot be sent";
inline constexpr std::string_view kBadFieldValueCause =
    "a header field holds a control character and cannot be sent";
inline constexpr std::string_view kHeaderBlockCause = "answer header block larger than 256 KiB";
inline constexpr std::string_view kHandshakeTimeoutCause =
    "TLS handshake did not finish within 10 seconds";
inline constexpr std::string_view kControlCharacterCause = "invalid control character in address";
inline constexpr std::string_view kMissingBracketCause = "missing \"]\" in host";
inline constexpr std::string_view kBadUserInfoEscapeCause = "invalid percent escape in user info";
inline constexpr std::string_view kBadUserInfoCharacterCause = "invalid character in user info";
inline constexpr std::string_view kColonInFirstSegmentCause =
    "colon in the first path segment of an address without a scheme";
// Why an answer's body stopped short, for HttpAnswer::cutShort.
inline constexpr std::string_view kOverLimitCause = "the answer is larger than the most this program reads";
inline constexpr std::string_view kSinkStoppedCause = "the receiver stopped reading";

// `unsupported scheme "ftp" (want http or https)`.
std::string unsupportedSchemeCause(std::string_view scheme);
// `invalid percent escape "%zz"`.
std::string badEscapeCause(std::string_view escape);
// `invalid port ":x" after host`.
std::string badPortCause(std::string_view colonPort);
// `libcurl refused CURLOPT_NAME: REASON`.
std::string optionRefusedCause(std::string_view option, std::string_view reason);
// `bad redirect target "LOCATION": CAUSE`.
std::string badRedirectCause(std::string_view location, std::string_view cause);

// `Post "ADDRESS": CAUSE`, the password in the address shown as "***" and
// the cause made harmless, since libcurl's text can quote what a server sent.
std::string transportFailure(std::string_view method, std::string_view address,
                             std::string_view cause);

}  // namespace vesk
