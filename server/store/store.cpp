/*
 * Holds the parts of a secret store that need no database: checking an upload, wording failures,
 * counting pieces, judging a secret's state and deriving digests. Apart from leaseAndRead(), which
 * chains a store's own lease() and readChunk(), these are free functions that keep nothing between
 * calls. stateAt() takes the time as an argument, so one clock reading decides the whole answer.
 */
#include "server/store/store.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "server/store/store_parts.hpp"

namespace vesk::server {

namespace {

// Far beyond any lifetime a setting allows, and small enough that adding it
// to a clock in milliseconds cannot overflow.
constexpr std::int64_t kMaxSeconds = std::int64_t{1000} * 366 * 24 * 3600;

}  // namespace

StoreResult<Opening> SecretStore::leaseAndRead(std::string_view id, const LeaseTerms& terms, std::uint64_t readUpTo,
                                               LeasedBlob& blob) {
  auto opening = lease(id, terms);
  // Only piece 0 is read below, so the limit is held to one piece: with a readUpTo of 4 MiB, a
  // blob of 1 MiB + 1 byte is still left to readChunk().
  const std::uint64_t upTo = std::min<std::uint64_t>(readUpTo, kBlobChunkBytes);
  if (opening && opening->kind == Opening::Kind::leased && opening->view.size <= upTo) {
    // Set before the read, so that a failure in blob.got is told apart from a blob that was never
    // tried; the opening is returned as leased either way.
    blob.read = true;
    blob.got = readChunk(opening->view, 0, blob.bytes);
  }
  return opening;
}

std::int64_t systemMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string_view malformed(const NewSecret& secret) {
  if (secret.maxViews < 1) return "a secret needs at least one view";
  if (secret.availableIn < 0) return "the available time lies in the past";
  if (secret.expiresIn <= secret.availableIn) return "the secret would expire before it opens";
  // The checks above put availableIn between 0 and expiresIn, so this one limit bounds both times.
  if (secret.expiresIn > kMaxSeconds) return "the lifetime is too long";
  const auto& chunks = secret.blob.chunks;
  if (chunks.empty()) return "the blob is empty";
  // Written as i + 1 < size() so that a blob of one piece skips the loop and goes straight to the
  // check of its last piece.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    if (chunks[i].size() != kBlobChunkBytes) return "a piece before the last is not full";
  }
  if (chunks.back().empty() || chunks.back().size() > kBlobChunkBytes) {
    return "the last piece is empty or too long";
  }
  return {};
}

std::unexpected<StoreFailure> failed(StoreFault kind, std::string_view operation, std::string what) {
  return std::unexpected(StoreFailure{kind, std::string(operation) + ": " + std::move(what)});
}

StoreFailure overQuota(std::uint64_t size, std::uint64_t quota, std::uint64_t stored) {
  return {StoreFault::full, "put: " + std::to_string(size) + " more sealed bytes would pass the quota of " +
                                std::to_string(quota) + " (" + std::to_string(stored) + " stored)"};
}

StoreFailure overShare(std::uint64_t size, std::uint64_t share, std::uint64_t held) {
  return {StoreFault::clientFull, "put: " + std::to_string(size) + " more sealed bytes would pass one client's share of " +
                                      std::to_string(share) + " (it holds " + std::to_string(held) + ")"};
}

std::size_t chunkCount(std::uint64_t size) {
  // Rounds up: 1 MiB gives 1 piece, 1 MiB + 1 byte gives 2, and 0 bytes give 0.
  return static_cast<std::size_t>((size + kBlobChunkBytes - 1) / kBlobChunkBytes);
}

SecretState stateAt(std::int64_t now, std::int64_t availableAt, std::int64_t expiresAt, std::int64_t viewsLeft,
                    std::int64_t leased, std::int64_t firstLeaseEnds) {
  // Expired or used up: gone, like a secret that never was, though the sweep
  // has yet to delete it.
  if (now >= expiresAt || viewsLeft <= 0) return {};
  SecretState state;
  state.viewsLeft = viewsLeft;
  state.leased = leased;
  state.expiresAt = expiresAt;
  state.availableAt = availableAt;
  if (now < availableAt) {
    state.kind = SecretState::Kind::notYet;
  } else if (viewsLeft - leased <= 0) {
    state.kind = SecretState::Kind::busy;
    state.busyUntil = firstLeaseEnds;
    // A lease may have run out without having been given back yet; the wait is then 0, not
    // negative.
    state.busyFor = std::max<std::int64_t>(firstLeaseEnds - now, 0);
  } else {
    state.kind = SecretState::Kind::ready;
  }
  return state;
}

std::string leaseHandle(std::string_view id, std::string_view ticketDigest) {
  // The digest comes first and is of fixed length, so no other pair of an
  // id and a digest runs into the same bytes.
  std::string input(ticketDigest);
  input += id;
  // Room for the longest digest OpenSSL makes; the resize below cuts it to the 32 bytes SHA-256
  // wrote.
  std::string handle(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (EVP_Digest(input.data(), input.size(), reinterpret_cast<unsigned char*>(handle.data()), &length, EVP_sha256(),
                 nullptr) != 1) {
    // The return type has no room for a failure; guarded() turns this exception into an `internal`
    // one.
    throw std::runtime_error("the lease's digest could not be made");
  }
  handle.resize(length);
  return handle;
}

std::string ownerOf(std::string_view client) {
  std::string digest(EVP_MAX_MD_SIZE, '\0');
  unsigned int length = 0;
  if (EVP_Digest(client.data(), client.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(),
                 nullptr) != 1 ||
      length < kOwnerBytes) {
    return {};
  }
  digest.resize(kOwnerBytes);
  return digest;
}

}  // namespace vesk::server
