// Where sealed secrets live between their upload and their last view. The
// HTTP layer sees only this interface, so the embedded SQLite file and a
// shared PostgreSQL database can take each other's place.
//
// A view is handed out in three steps, so that a lost answer does not cost
// it: open() counts the view and leases it, readChunk() hands the blob out
// piece by piece while the answer is written, and settle() says whether the
// whole answer went out. A view that is never settled (the process died)
// counts as delivered once its lease has run out: the secret is never handed
// out more often than allowed.
//
// Every call blocks until its work is done and durable; the HTTP layer calls
// them from worker threads, any number at the same time. No failure message
// holds an id or any byte of a blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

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
};

// Why a secret cannot be stored as it is (a caller's fault, which every
// store refuses alike); empty when it can.
std::string_view malformed(const NewSecret& secret);

// What kind of failure a store call met; the HTTP layer answers each kind
// differently.
enum class StoreFault {
  conflict,     // put: the id is taken (the caller draws another)
  full,         // put: the stored-bytes quota or the disk is full (507)
  unavailable,  // the database cannot be reached or is busy beyond its deadline (503)
  internal,     // anything else (500)
};

struct StoreFailure {
  StoreFault kind = StoreFault::internal;
  std::string message;  // for the log: never an id, a token or blob bytes
};

template <class T>
using StoreResult = std::expected<T, StoreFailure>;

// One view handed out by open() and not yet settled. The store fills every
// member; callers pass it back unchanged.
struct LeasedView {
  std::string id;
  std::int64_t key = 0;           // the store's own handle of the row (a rowid, say)
  std::uint64_t size = 0;         // bytes of the sealed blob
  std::size_t chunkCount = 0;     // pieces readChunk() serves, indexes 0 .. chunkCount-1
  std::int64_t viewsLeft = 0;     // views still allowed after this one (0: this is the last)
  std::int64_t expiresAt = 0;     // milliseconds since the Unix epoch
};

// What one attempt to open a secret gives.
struct Opening {
  enum class Kind { leased, gone, notYet };
  Kind kind = Kind::gone;
  LeasedView view;              // leased only
  std::int64_t availableAt = 0;  // notYet only: milliseconds since the Unix epoch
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

  // Counts one view of the secret and leases it, atomically with respect to
  // every other open (of this process and of any other instance): a secret
  // with N views is leased at most N times, a burning one once, until views
  // are given back. A secret that has expired is deleted and reported gone,
  // like one that never existed or whose views are all leased or used.
  // Before its available time it is reported notYet and nothing is counted.
  // On failure nothing has been counted.
  virtual StoreResult<Opening> open(std::string_view id) = 0;

  // Replaces `out` with piece `index` of a leased view's blob.
  virtual StoreResult<void> readChunk(const LeasedView& view, std::size_t index,
                                      std::vector<std::uint8_t>& out) = 0;

  // Ends a lease. `delivered`: the whole answer went out, the view is used,
  // and the secret is deleted when no views are left and no other lease is
  // open. Otherwise the view is given back, as if it had never been opened.
  // Settling a view whose secret is gone already succeeds and does nothing.
  virtual StoreResult<void> settle(const LeasedView& view, bool delivered) = 0;

  // Deletes every secret that has expired (but not one whose lease is still
  // running) and every used-up one whose leases have run out; ends leases
  // that have run out as delivered.
  virtual StoreResult<Swept> sweep() = 0;

  // Succeeds when the store answers.
  virtual StoreResult<void> health() = 0;

  // How many secrets and sealed bytes are stored, for the metrics. A store
  // that does not count fails with `internal`.
  virtual StoreResult<Usage> usage() {
    return std::unexpected(StoreFailure{StoreFault::internal, "usage: not counted by this store"});
  }
};

}  // namespace vesk::server
