// Every message text of the exchange with the sharing service, in one place.
// Text that comes from the service passes through harmlessText before it can
// reach a terminal.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

// Causes of transport failures that are found here rather than by libcurl.
inline constexpr std::string_view kNoSchemeCause = "no http or https scheme in address";
inline constexpr std::string_view kNoHostCause = "no host in address";
inline constexpr std::string_view kRedirectLimitCause = "stopped after 10 redirects";
inline constexpr std::string_view kBadHeaderValueCause =
    "the bearer token holds a control character and cannot be sent";
inline constexpr std::string_view kHeaderBlockCause = "answer header block larger than 256 KiB";
inline constexpr std::string_view kHandshakeTimeoutCause =
    "TLS handshake did not finish within 10 seconds";
inline constexpr std::string_view kControlCharacterCause = "invalid control character in address";
inline constexpr std::string_view kMissingBracketCause = "missing \"]\" in host";
inline constexpr std::string_view kBadUserInfoEscapeCause = "invalid percent escape in user info";
inline constexpr std::string_view kBadUserInfoCharacterCause = "invalid character in user info";
inline constexpr std::string_view kColonInFirstSegmentCause =
    "colon in the first path segment of an address without a scheme";

// `unsupported scheme "ftp" (want http or https)`.
std::string unsupportedSchemeCause(std::string_view scheme);
// `invalid percent escape "%zz"`.
std::string badEscapeCause(std::string_view escape);
// `invalid port ":x" after host`.
std::string badPortCause(std::string_view colonPort);
// `bad redirect target "LOCATION": CAUSE`.
std::string badRedirectCause(std::string_view location, std::string_view cause);

// `Post "ADDRESS": CAUSE`, the password in the address shown as "***" and
// the cause made harmless, since libcurl's text can quote what a server sent.
std::string transportFailure(std::string_view method, std::string_view address,
                             std::string_view cause);
// `parse "ADDRESS": CAUSE` for an address that is not a well-formed URL.
std::string addressFailure(std::string_view address, std::string_view cause);
// "server: STATUS: BODY", the body trimmed of white space.
std::string refusalFailure(std::string_view statusText, std::string_view body);
// "unexpected server response: BODY", the whole body.
std::string unexpectedAnswerFailure(std::string_view body);

// The text with every control character other than tab and line feed written
// as a visible escape: C0 controls and DEL as \xNN, the C1 controls U+0080 to
// U+009F as \u00NN, and a stray byte from 0x80 to 0x9F (which 8-bit terminals
// read as a C1 control) as \xNN. Everything else stays as it is.
std::string harmlessText(std::string_view text);

}  // namespace vesk
