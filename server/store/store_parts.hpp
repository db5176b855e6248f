// What the stores share behind the SecretStore interface: how a failure is
// worded, how a call turns an exception into a failure, the quota refusal,
// the number of pieces of a blob and the handle a lease is stored under.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <string>
#include <string_view>

#include "server/store/store.hpp"

namespace vesk::server {

// "operation: what", of the given kind.
std::unexpected<StoreFailure> failed(StoreFault kind, std::string_view operation, std::string what);

// Runs `work` (which returns a StoreResult) and turns an exception it throws
// into an `internal` failure of `operation`.
template <class Work>
auto guarded(std::string_view operation, Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return failed(StoreFault::internal, operation, "out of memory");
  } catch (const std::exception& e) {
    return failed(StoreFault::internal, operation, e.what());
  }
}

// The refusal of a put of `size` sealed bytes that would take the store past
// `quota`, with `stored` bytes held already.
StoreFailure overQuota(std::uint64_t size, std::uint64_t quota, std::uint64_t stored);

// The refusal of a put of `size` sealed bytes that would take its owner past
// `share`, with `held` bytes of the owner's stored already.
StoreFailure overShare(std::uint64_t size, std::uint64_t share, std::uint64_t held);

// How many pieces a blob of `size` bytes is stored in.
std::size_t chunkCount(std::uint64_t size);

// What state() says of a secret found at `now` (ms since the epoch, on the
// store's clock) with these times, views not yet released, leases in flight
// and the end of the first of them.
SecretState stateAt(std::int64_t now, std::int64_t availableAt, std::int64_t expiresAt, std::int64_t viewsLeft,
                    std::int64_t leased, std::int64_t firstLeaseEnds);

// The bytes of a ticket digest, as LeaseTerms carries it.
inline constexpr std::size_t kTicketDigestBytes = 32;

// What a lease is stored and found under: a digest of the ticket's digest
// and the secret's id. A release that names another secret finds nothing,
// and a lease kept after its secret is gone holds nothing of the id.
// `ticketDigest` must hold kTicketDigestBytes bytes.
std::string leaseHandle(std::string_view id, std::string_view ticketDigest);

}  // namespace vesk::server
