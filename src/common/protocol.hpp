// What vesk and vesk-open on one side and vesk-server on the other must
// agree on, spelled once: the addresses under a service's base, the shape
// of an id, and the fields and tokens of an open. The sealed blob's own
// bounds are sealed_blob.hpp's.
#pragma once

#include <cstddef>
#include <string_view>

#include "common/sealed_blob.hpp"

namespace vesk::protocol {

// Characters of unpadded base64url that carry `bytes` bytes.
constexpr std::size_t base64UrlLength(std::size_t bytes) { return (bytes * 4 + 2) / 3; }

// Addresses, each appended to the base address (which ends in no "/"):
// the viewer page is the viewer path and the id, an open the open path and
// the id, its key the same followed by the key suffix.
inline constexpr std::string_view kViewerPath = "/s/";
inline constexpr std::string_view kUploadPath = "/api/cli";
inline constexpr std::string_view kOpenPath = "/api/open/";
inline constexpr std::string_view kKeySuffix = "/key";
inline constexpr std::string_view kSecretPath = "/api/secret/";

// An id: random bytes in unpadded base64url, so that it stands in a path
// segment unescaped and cannot be guessed.
inline constexpr std::size_t kIdBytes = 16;
inline constexpr std::size_t kIdLength = base64UrlLength(kIdBytes);
static_assert(kIdLength == 22);

// An open's ticket and key: random bytes, in unpadded base64url on the wire.
inline constexpr std::size_t kTicketBytes = 32;
inline constexpr std::size_t kTicketLength = base64UrlLength(kTicketBytes);
inline constexpr std::size_t kOpenKeyBytes = 32;
inline constexpr std::size_t kOpenKeyLength = base64UrlLength(kOpenKeyBytes);

// The fields of an open's first answer; the ticket field goes back with the
// request for the key.
inline constexpr std::string_view kOpenTicketField = "Vesk-Open-Ticket";
inline constexpr std::string_view kKeyPathField = "Vesk-Key-Path";
inline constexpr std::string_view kViewsLeftField = "Vesk-Views-Left";
inline constexpr std::string_view kExpiresAtField = "Vesk-Expires-At";
inline constexpr std::string_view kLeaseExpiresAtField = "Vesk-Lease-Expires-At";

}  // namespace vesk::protocol
