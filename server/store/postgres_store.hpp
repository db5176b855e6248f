// The shared store: a PostgreSQL database that any number of vesk-server
// instances use at once.
//
// Every decision that depends on the time (available yet, expired, lease run
// out) is taken on the database's clock, inside the statement that acts on
// it, so instances whose clocks disagree still agree on every secret. An
// open, a settle and a put are each one transaction; a view is counted under
// the secret's row lock, so N views are handed out at most N times whatever
// the number of instances, and the settle that ends the last view deletes
// the secret in the same transaction. The schema is the server's own: it is
// created and brought up to date at start, under a lock, by whichever
// instance comes first.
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
  // How long a view handed out by open() stays leased when it is not
  // settled: after that it counts as delivered.
  std::int64_t leaseMillis = 10 * 60 * 1000;
  // The most sealed bytes stored at once, over every instance; a put past
  // it fails with `full`. Puts that run at the same moment on different
  // connections may pass it together, by at most one secret each. 0: no
  // quota.
  std::uint64_t maxStoredBytes = 0;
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

// Counters of the pool, for tests.
struct PostgresStats {
  std::uint64_t connects = 0;  // connections made
  std::uint64_t dropped = 0;   // connections closed after a failure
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
  StoreResult<Opening> open(std::string_view id) override;
  StoreResult<void> readChunk(const LeasedView& view, std::size_t index,
                              std::vector<std::uint8_t>& out) override;
  StoreResult<void> settle(const LeasedView& view, bool delivered) override;
  // Only one instance sweeps at a time; one that finds another sweeping
  // returns at once, having deleted nothing.
  StoreResult<Swept> sweep() override;
  StoreResult<void> health() override;
  StoreResult<Usage> usage() override;

  PostgresStats stats() const;

 private:
  class Connection;
  class Lease;

  PostgresStore(std::string uri, PostgresOptions options);

  // A connection for one call: an idle one that is still sound, or a new
  // one while the pool has room; else waits until the deadline.
  StoreResult<std::unique_ptr<Connection>> acquire(std::string_view operation);
  // Gives a connection back; one that failed is closed, and so are the
  // idle ones, which a restarted database has cut too.
  void release(std::unique_ptr<Connection> connection);
  // Runs `work(Connection&)` on a connection of the pool, given back when it
  // is done: the work's result, the failure to get a connection, or an
  // exception turned into a failure of `operation`.
  template <class Work>
  auto withConnection(std::string_view operation, Work work);
  std::optional<std::int64_t> testNow() const;

  std::string uri_;
  PostgresOptions options_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // connections in use or idle, and connects under way
  PostgresStats stats_;
};

}  // namespace vesk::server
