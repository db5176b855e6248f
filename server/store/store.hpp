// Where sealed secrets live between their upload and their last view. The
// HTTP layer sees only this interface, so the embedded SQLite file and a
// shared PostgreSQL database can take each other's place.
//
// A view is handed out in steps, so that only a reader who can read spends
// it: lease() leases a view under a ticket, readChunk() hands the blob out
// piece by piece while the answer (wrapped under a key of the lease's own)
// is written, and settle() counts the view and answers that key once the
// client has every byte. A lease whose answer was cut is given back; one
// whose key is never asked for runs out and is given back too, its key
// forgotten: the secret is never handed out readable more often than
// allowed, and a view is never spent on a reader who cannot read.
//
// Every call blocks until its work is done and durable (but for lease() and
// renew(): a lease lost in a crash only leaves its view free); the HTTP
// layer calls them from worker threads, any number at the same time. No
// failure message holds an id or any byte of a blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_buffer.hpp"

namespace vesk::server {

// Milliseconds since the Unix epoch on the system's wall clock.
std::int64_t systemMillis();

// Sealed blobs travel and are stored in pieces of this size, so that neither
// an upload nor an open ever needs a second whole copy of a blob.
inline constexpr std::size_t kBlobChunkBytes = std::size_t{1} << 20;

// A sealed blob in pieces: every piece but the last holds exactly
// kBlobChunkBytes; the last holds the rest (at least one byte). Opaque to
// the service.
struct ChunkedBlob {
  std::vector<std::vector<std::uint8_t>> chunks;

  std::uint64_t size() const {
    std::uint64_t total = 0;
    for (const auto& chunk : chunks) total += chunk.size();
    return total;
  }
};

// A secret to store. Times are relative so that the store decides them on
// its own clock (the database's, where several instances share one).
struct NewSecret {
  ChunkedBlob blob;
  std::int64_t availableIn = 0;  // seconds before the first view is allowed, >= 0
  std::int64_t expiresIn = 0;    // seconds until it is gone, > availableIn
  std::int64_t maxViews = 1;     // >= 1
  bool burn = false;             // deleted at its first delivery, whatever maxViews says
  // Whose it is: an opaque digest of the client that uploaded it, never its
  // address or token. Secrets of one owner together are held to the
  // store's share for one client; an empty owner counts for nobody.
  std::string owner;
};

// The bytes of an owner as NewSecret carries it.
inline constexpr std::size_t kOwnerBytes = 16;

// The owner a client's secrets are stored under: the first kOwnerBytes of
// the SHA-256 of `client` (its name in the service's shares), so the store
// never holds an address or a token's name. Empty when it cannot be made.
std::string ownerOf(std::string_view client);

// Why a secret cannot be stored as it is (a caller's fault, which every
// store refuses alike); empty when it can.
std::string_view malformed(const NewSecret& secret);

// What kind of failure a store call met; the HTTP layer answers each kind
// differently.
enum class StoreFault {
  conflict,     // put: the id is taken (the caller draws another)
  full,         // put: the stored-bytes quota or the disk is full (507)
  clientFull,   // put: the owner's share of the stored bytes is used (429)
  unavailable,  // the database cannot be reached or is busy beyond its deadline (503)
  internal,     // anything else (500)
};

struct StoreFailure {
  StoreFault kind = StoreFault::internal;
  std::string message;  // for the log: never an id, a token or blob bytes
};

template <class T>
using StoreResult = std::expected<T, StoreFailure>;

// What the HTTP layer hands the store with each open, so that the store
// never holds a ticket or a wrapping key as the client sees them: the
// ticket's digest, to find the lease by, and the wrapping key masked under
// a second digest of the ticket. Both are opaque bytes to the store.
struct LeaseTerms {
  std::string ticketDigest;  // 32 bytes
  SecretBuffer maskedKey;    // 32 bytes
};

// One view handed out by lease() and not yet released or given back. The
// store fills every member; callers pass it back unchanged.
struct LeasedView {
  std::string id;
  std::int64_t key = 0;           // the store's own handle of the row (a rowid, say)
  std::string ticketDigest;       // the lease's own handle, as LeaseTerms gave it
  std::uint64_t size = 0;         // bytes of the sealed blob
  std::size_t chunkCount = 0;     // pieces readChunk() serves, indexes 0 .. chunkCount-1
  std::int64_t viewsLeft = 0;     // views still allowed once this one is released (0: this is the last)
  std::int64_t expiresAt = 0;     // milliseconds since the Unix epoch
  std::int64_t leaseUntil = 0;    // milliseconds since the Unix epoch, on the store's clock
};

// What one attempt to open a secret gives.
struct Opening {
  enum class Kind { leased, gone, notYet, busy };
  Kind kind = Kind::gone;
  LeasedView view;              // leased only
  std::int64_t availableAt = 0;  // notYet only: milliseconds since the Unix epoch
  std::int64_t busyUntil = 0;    // busy only: when the first lease in flight runs out (ms since the epoch)
  std::int64_t busyFor = 0;      // busy only: milliseconds until then, on the store's clock
};

// A small secret's blob, read together with its lease.
struct LeasedBlob {
  bool read = false;      // the view was leased and its blob small enough
  StoreResult<void> got;  // read only: how reading it went
  std::vector<std::uint8_t> bytes;
};

// What asking for a lease's key gives.
struct Release {
  enum class Kind { released, unknown };
  Kind kind = Kind::unknown;
  SecretBuffer maskedKey;       // released: the bytes LeaseTerms gave
  std::int64_t viewsLeft = 0;   // released: views left after this one, as counted when it was released
  std::int64_t expiresAt = 0;   // released: the secret's expiry (ms since the epoch)
  bool again = false;           // released: answered before under this ticket; nothing was counted now
};

// What the store can say of a secret without counting anything.
struct SecretState {
  enum class Kind { ready, notYet, busy, gone };
  Kind kind = Kind::gone;
  std::int64_t viewsLeft = 0;    // ready, notYet, busy: views not yet released (leases in flight included)
  std::int64_t leased = 0;       // ready, busy: leases in flight
  std::int64_t expiresAt = 0;    // not gone: ms since the epoch
  std::int64_t availableAt = 0;  // not gone: ms since the epoch
  std::int64_t busyUntil = 0;    // busy: when the first lease in flight runs out
  std::int64_t busyFor = 0;      // busy: milliseconds until then, on the store's clock
};

// What one sweep deleted.
struct Swept {
  std::int64_t secrets = 0;
  std::uint64_t bytes = 0;  // sealed bytes of the secrets deleted
};

// What the store holds right now.
struct Usage {
  std::int64_t secrets = 0;
  std::uint64_t bytes = 0;  // sealed bytes
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Stores `secret` under `id`. Once this returns success the secret is
  // durable: it outlives a crash of the process and of the machine.
  virtual StoreResult<void> put(std::string_view id, const NewSecret& secret) = 0;

  // Leases one view of the secret under `terms`, atomically with respect
  // to every other open (of this process and of any other instance): a
  // secret with N views left has at most N leases in flight, a burning one
  // at most one. Nothing is counted yet: a lease becomes a view only when
  // settle() is asked for it in time. A secret that has expired (and has
  // no lease in flight) is deleted and reported gone, like one that never
  // existed or whose views are all used. When every view left is leased the
  // secret is busy (with when the first lease runs out). Before its
  // available time it is notYet and nothing is leased. The lease runs out
  // after the store's lease time unless renewed. On failure nothing is
  // leased. `terms.ticketDigest` must hold 32 bytes (else: `internal`).
  virtual StoreResult<Opening> lease(std::string_view id, const LeaseTerms& terms) = 0;

  // Replaces `out` with piece `index` of a leased view's blob.
  virtual StoreResult<void> readChunk(const LeasedView& view, std::size_t index,
                                      std::vector<std::uint8_t>& out) = 0;

  // lease(), and when that leases a view of a blob of at most `readUpTo`
  // bytes (at most one piece), the blob into `blob` too, as readChunk()
  // reads it. A store may do both in one step; by default it is one call
  // after the other. A failed read leaves the lease in flight: the caller
  // gives it back.
  virtual StoreResult<Opening> leaseAndRead(std::string_view id, const LeaseTerms& terms, std::uint64_t readUpTo,
                                            LeasedBlob& blob);

  // Moves a lease in flight's end to the store's lease time from now;
  // one that has run out, been given back or settled stays as it is.
  virtual StoreResult<void> renew(const LeasedView& view) = 0;

  // Gives a lease in flight back at once: the view is free again, and the
  // lease's masked key is forgotten, so no later settle() can obtain it.
  // Giving back a lease that is gone already succeeds and does nothing.
  virtual StoreResult<void> giveBack(const LeasedView& view) = 0;

  // Counts the view of the lease whose digest is `ticketDigest`, if it is
  // still in flight and belongs to secret `id`, and answers its masked key:
  // one atomic step, durable before it returns (settlements that come
  // together may share a commit). The secret is deleted when that was its last view,
  // or at once when it burns. Asking again for a lease already settled
  // answers the same key and counts nothing, for the store's ticket time
  // after it was settled. A lease that ran out, was given back, belongs to
  // another secret, or is unknown: `unknown`, and nothing changes.
  virtual StoreResult<Release> settle(std::string_view id, std::string_view ticketDigest) = 0;

  // What is known of a secret, counting nothing and changing nothing.
  virtual StoreResult<SecretState> state(std::string_view id) = 0;

  // Deletes a secret at once, with its leases in flight (their keys are
  // forgotten). True when there was a secret to delete that state() would
  // not have called gone (one expired or used up is deleted too, but the
  // answer is false).
  virtual StoreResult<bool> remove(std::string_view id) = 0;

  // Deletes every secret that has expired (but not one whose lease is still
  // running) and every used-up one; gives back leases that have run out
  // (their keys are forgotten) and forgets released leases whose ticket time
  // has passed.
  virtual StoreResult<Swept> sweep() = 0;

  // Succeeds when the store answers.
  virtual StoreResult<void> health() = 0;

  // How many secrets and sealed bytes are stored, for the metrics. A store
  // that does not count fails with `internal`.
  virtual StoreResult<Usage> usage() {
    return std::unexpected(StoreFailure{StoreFault::internal, "usage: not counted by this store"});
  }

  // For a start that fails once the store is open: a store that made its
  // files just now removes them again. No call may be running, and none may
  // follow. A store that made nothing of its own keeps everything.
  virtual void abandon() {}
};

}  // namespace vesk::server
