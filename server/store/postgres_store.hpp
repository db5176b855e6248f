// The shared store: a PostgreSQL database that any number of vesk-server
// instances use at once.
//
// Every decision that depends on the time (available yet, expired, lease run
// out) is taken on the database's clock, inside the statement that acts on
// it, so instances whose clocks disagree still agree on every secret. Leases
// are handed out and views counted under the secret's row lock, so a secret
// with N views has at most N leases in flight and N releases whatever the
// number of instances, and the release of the last view deletes the secret
// in the same transaction. An open commits without waiting for the disk (a
// lease lost in a crash counts nothing); releases wait for it, and those
// that come together share one transaction and so one wait. The schema is
// the server's own: it is created and brought up to date at start, under a
// lock, by whichever instance comes first.
//
// Connections come from a bounded pool. A call that finds no connection
// free, or the database away, slow or restarting, fails with `unavailable`
// within the store's deadline; the next call connects afresh.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/store/store.hpp"

namespace vesk::server {

struct PostgresOptions {
  // How long a lease handed out by lease() lasts unless renewed: after that
  // it is given back, its key forgotten.
  std::int64_t leaseMillis = 2 * 60 * 1000;
  // How long after a release asking again answers the same key.
  std::int64_t ticketMillis = 10 * 60 * 1000;
  // The most sealed bytes stored at once, over every instance; a put past
  // it fails with `full`. Puts of different owners that run at the same
  // moment on different connections may pass it together, by at most one
  // secret each. 0: no quota.
  std::uint64_t maxStoredBytes = 0;
  // The most sealed bytes one owner's secrets may hold at once, over every
  // instance (those expired or used up count no more); a put past it fails
  // with `clientFull`. Puts of one owner take turns, on every instance, so
  // together they never pass it. 0: no share.
  std::uint64_t maxClientStoredBytes = 0;
  // Connections open at once, at most.
  std::size_t poolSize = 16;
  // How long a call may wait for a connection, a connect, a lock or a
  // statement before it fails with `unavailable`.
  std::int64_t timeoutMillis = 5000;
  // The schema that holds the tables (created when missing); empty: the
  // first of the connection's search path, as the URI sets it.
  std::string schema;
  // For tests only: where the time is read (ms since the Unix epoch) instead
  // of the database's clock.
  std::function<std::int64_t()> clock;
};

// Where a connection URI points, without its password: for the log.
struct PostgresTarget {
  std::string host;      // host names or socket folders, as libpq lists them
  std::string port;
  std::string database;
  std::string user;
};

// Reads a postgresql:// (or postgres://) URI as libpq would. Fails with a
// message that quotes nothing of the URI, which may hold a password.
std::expected<PostgresTarget, std::string> readPostgresUri(const std::string& uri);

// "database vesk on 127.0.0.1:5432 as vesk": the target for the log.
std::string describe(const PostgresTarget& target);

// Counters of the pool and of the releases, for tests and benchmarks.
struct PostgresStats {
  std::uint64_t connects = 0;        // connections made
  std::uint64_t dropped = 0;         // connections closed after a failure
  std::uint64_t releases = 0;        // releases run
  std::uint64_t releaseBatches = 0;  // transactions they ran in
  std::uint64_t releasesQueued = 0;  // releases waiting for a transaction right now
};

class PostgresStore final : public SecretStore {
 public:
  // Connects to `uri` and brings the schema up to date (creating it in an
  // empty database) in one transaction. Fails with `unavailable` when the
  // database cannot be reached, `internal` when its schema is newer than
  // this version reads or the statements are refused.
  static StoreResult<std::unique_ptr<PostgresStore>> create(const std::string& uri,
                                                             PostgresOptions options = {});

  ~PostgresStore() override;  // closes every connection; no call may be running
  PostgresStore(const PostgresStore&) = delete;
  PostgresStore& operator=(const PostgresStore&) = delete;

  StoreResult<void> put(std::string_view id, const NewSecret& secret) override;
  StoreResult<Opening> lease(std::string_view id, const LeaseTerms& terms) override;
  StoreResult<void> readChunk(const LeasedView& view, std::size_t index,
                              std::vector<std::uint8_t>& out) override;
  // One statement, one round trip: the lease and, for a small blob, its
  // bytes.
  StoreResult<Opening> leaseAndRead(std::string_view id, const LeaseTerms& terms, std::uint64_t readUpTo,
                                    LeasedBlob& blob) override;
  StoreResult<void> renew(const LeasedView& view) override;
  StoreResult<void> giveBack(const LeasedView& view) override;
  StoreResult<Release> settle(std::string_view id, std::string_view ticketDigest) override;
  StoreResult<SecretState> state(std::string_view id) override;
  StoreResult<bool> remove(std::string_view id) override;
  // Only one instance sweeps at a time; one that finds another sweeping
  // returns at once, having deleted nothing.
  StoreResult<Swept> sweep() override;
  StoreResult<void> health() override;
  StoreResult<Usage> usage() override;

  PostgresStats stats() const;

 private:
  class Connection;
  class Borrowed;
  struct PendingRelease;

  PostgresStore(std::string uri, PostgresOptions options);

  // Brings the schema up to date in one transaction on `connection`: the
  // versions not yet applied, each recorded as it is, or none when the
  // database is of a newer version than this server reads.
  StoreResult<void> migrate(Connection& connection) const;
  // Takes the lock that one instance at a time holds while it brings the
  // schema up to date (the others wait, then find it current), and makes
  // the schema and the table of versions where missing.
  StoreResult<void> lockSchema(Connection& connection) const;

  // A connection for one call: an idle one that is still sound, or a new
  // one while the pool has room; else waits until the deadline.
  StoreResult<std::unique_ptr<Connection>> acquire(std::string_view operation);
  // Gives a connection back; one that failed is closed, and so are the
  // idle ones, which a restarted database has cut too.
  void recycle(std::unique_ptr<Connection> connection);
  // Runs `work(Connection&)` on a connection of the pool, given back when it
  // is done: the work's result, the failure to get a connection, or an
  // exception turned into a failure of `operation`.
  template <class Work>
  auto withConnection(std::string_view operation, Work work);
  std::optional<std::int64_t> testNow() const;
  // Runs `pending` with whatever other releases are queued, in one
  // transaction run by one of their callers; returns once it has its
  // result.
  void submitRelease(PendingRelease& pending);
  void runReleases(std::vector<PendingRelease*>& batch);

  std::string uri_;
  PostgresOptions options_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // connections in use or idle, and connects under way
  PostgresStats stats_;
  std::condition_variable releasesDone_;
  std::vector<PendingRelease*> releaseQueue_;
  bool releasing_ = false;  // a caller is running a batch of releases
};

}  // namespace vesk::server
