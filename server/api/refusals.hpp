// Every refusal the service answers, in one place: its status, a word that
// programs decide by ("code"), and a sentence a person can act on, naming
// the limit where there is one. The body is {"error":SENTENCE,"code":WORD},
// plus "available_at" for a secret that is not available yet and
// "lease_ends_in" for one in use.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/refusal_codes.hpp"

namespace vesk::server {

struct Refusal {
  int status = 400;
  std::string code;
  std::string message;
  std::string availableAt;  // RFC 3339, only with code "not_yet"
  std::int64_t retryAfter = 0;  // whole seconds, only with code "in_use"
  std::int64_t leaseEndsIn = 0;  // whole seconds until the other open's hold ends, only with code "in_use"
};

// "64 MiB", "1 KiB", "1.5 KiB", "512 bytes": sizes as people read them.
std::string sizeText(std::uint64_t bytes);
// "30 days", "1 hour 30 minutes", "45 seconds".
std::string durationText(std::int64_t seconds);

// What a file's payload holds besides its base64 and its name:
// {"b":"","k":"file","n":""}.
inline constexpr std::uint64_t kFilePayloadFrame = 26;
// The room allowed for a file's name as written in the payload: the longest
// name most file systems take.
inline constexpr std::uint64_t kFileNameAllowance = 255;
// The largest file whose sealed payload fits `sealedLimit` bytes, its name
// within kFileNameAllowance; nullopt when not even an empty one fits.
std::optional<std::uint64_t> largestFile(std::uint64_t sealedLimit);

// The JSON body of a refusal.
std::string refusalBody(const Refusal& refusal);

namespace refusals {

// The request as HTTP.
Refusal malformedRequest();
Refusal conflictingLength();
Refusal lengthAndCoding();
Refusal unknownTransferCoding();
Refusal compressedBody();
Refusal headerTooLarge(std::uint64_t limit);
Refusal tooManyFields(std::uint64_t limit);
Refusal unexpectedBody();
Refusal crossSite();
Refusal notJson();
Refusal notFound();
Refusal methodNotAllowed(std::string_view allowed);
// The memory for uploads and answers in flight is taken: all of it, or
// the client's own share.
Refusal busy();

// Authorization.
Refusal tokenRequired();
Refusal tokenNotAccepted();

// The upload.
// The client has used up its pace of `perMinute` uploads a minute; the
// next is allowed in `seconds`.
Refusal tooManyUploads(std::uint64_t perMinute, std::int64_t seconds);
Refusal uploadTooLarge(std::uint64_t sealedEstimate, std::uint64_t limit);
Refusal secretTooLarge(std::uint64_t limit);
Refusal notJson(std::uint64_t offset);
Refusal notAnObject();
Refusal duplicateMember(std::string_view name);
Refusal missingMember(std::string_view name);
Refusal notWholeNumber(std::string_view name);
Refusal outOfRange(std::string_view name);
Refusal notBoolean(std::string_view name);
Refusal notBase64String(std::string_view name);
Refusal notBase64();
Refusal tooShort(std::uint64_t minimum);
Refusal noViews();
Refusal tooManyViews(std::int64_t maximum);
Refusal noLifetime();
Refusal lifetimeTooLong(std::int64_t maximum);
Refusal negativeDelay();
Refusal availableAfterExpiry();

// The store.
Refusal storageFull();
// The client's secrets hold its share of `limit` sealed bytes; worth trying
// again in `seconds`.
Refusal clientStorageFull(std::uint64_t limit, std::int64_t seconds);
Refusal storageUnavailable();
Refusal storageFailed();
// Readiness: the storage did not answer within `timeoutMillis` (0: it
// answered with a failure).
Refusal notReady(std::int64_t timeoutMillis);
Refusal stopping();

// Opening.
Refusal gone();
Refusal notYet(const std::string& availableAt);
// Every view left is leased by opens in flight; worth trying again after
// `retryAfter` seconds, and held for `leaseEndsIn` seconds at most unless
// the lease is renewed or the secret opened again.
Refusal inUse(std::int64_t retryAfter, std::int64_t leaseEndsIn);
// The client has used up its pace of `perMinute` opens a minute; the next
// is allowed in `seconds`.
Refusal tooManyOpens(std::uint64_t perMinute, std::int64_t seconds);
// The client holds `limit` opens whose key it has not asked for; the first
// of them ends in `seconds`.
Refusal tooManyLeases(std::uint64_t limit, std::int64_t seconds);
Refusal badTicket();
Refusal ticketUnknown();

}  // namespace refusals
}  // namespace vesk::server
