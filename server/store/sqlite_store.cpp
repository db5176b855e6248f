#include "server/store/sqlite_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "common/system.hpp"
#include "server/store/store_parts.hpp"

namespace vesk::server {
namespace {

constexpr int kSchemaVersion = 5;
constexpr auto kChunkBytes = static_cast<std::int64_t>(kBlobChunkBytes);
// What one sweep transaction deletes at most: this many secrets (and this
// many leases of each kind), and no more secrets once this many bytes are
// gone. A backlog never makes one huge transaction, and on a full disk each
// round fits in the room the reserve gave (overwriting deleted pages puts a
// copy of each in the log).
constexpr std::int64_t kSweepRound = 256;
constexpr std::int64_t kSweepRoundBytes = 2 * kChunkBytes;
// Free pages handed back to the file system in one round: as many bytes as
// a round deletes (pages of 4 KiB), so its moves fit in the same room. The
// statement below says the same number.
constexpr std::int64_t kVacuumPages = 512;
// Idle read connections kept for the next readChunk; more are closed.
constexpr std::size_t kIdleReaders = 8;

// One row for each lease, found by its handle (see leaseHandle). A lease in
// flight has no release time; a released one keeps what its release
// answered, so that asking again answers the same, until the ticket time
// has passed. Released leases outlive their secret: that is why the row
// needs no id.
constexpr const char* kLeasesSchema =
    "CREATE TABLE leases ("
    " handle BLOB PRIMARY KEY,"
    " secret INTEGER NOT NULL,"
    " masked_key BLOB NOT NULL,"
    " lease_until INTEGER NOT NULL,"
    " released_at INTEGER,"
    " views_left INTEGER,"
    " expires_at INTEGER) WITHOUT ROWID;"
    "CREATE INDEX leases_secret ON leases (secret) WHERE released_at IS NULL;"
    "CREATE INDEX leases_running ON leases (lease_until) WHERE released_at IS NULL;"
    "CREATE INDEX leases_released ON leases (released_at) WHERE released_at IS NOT NULL;";

// The id is unique but not the row's key: chunks and leases refer to `key`,
// which (unlike a rowid that no column names) never changes, and
// AUTOINCREMENT never hands a deleted secret's key to a new one, so a stale
// view cannot reach another secret's pieces. A burning secret is stored with
// one view; `views_left` counts the views not yet released.
constexpr const char* kSchema =
    "CREATE TABLE secrets ("
    " key INTEGER PRIMARY KEY AUTOINCREMENT,"
    " id TEXT NOT NULL UNIQUE,"
    " size INTEGER NOT NULL,"
    " available_at INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL,"
    " views_left INTEGER NOT NULL,"
    " owner BLOB NOT NULL DEFAULT x'');"
    "CREATE INDEX secrets_expiry ON secrets (expires_at);"
    "CREATE INDEX secrets_used_up ON secrets (key) WHERE views_left <= 0;"
    "CREATE INDEX secrets_owner ON secrets (owner, expires_at);"
    "CREATE TABLE chunks ("
    " secret INTEGER NOT NULL,"
    " idx INTEGER NOT NULL,"
    " bytes BLOB NOT NULL,"
    " PRIMARY KEY (secret, idx));"
    "CREATE TABLE totals ("
    " only INTEGER PRIMARY KEY CHECK (only = 0),"
    " stored_bytes INTEGER NOT NULL);"
    "INSERT INTO totals VALUES (0, 0);";

// From the schema that counted views out on lease in the secret's row: the
// counters go (a view leased then was counted already, as it was then) and
// leases get a table of their own.
constexpr const char* kFromVersion2 =
    "DROP INDEX secrets_leased;"
    "DROP INDEX secrets_used_up;"
    "ALTER TABLE secrets DROP COLUMN in_flight;"
    "ALTER TABLE secrets DROP COLUMN lease_until;"
    "CREATE INDEX secrets_used_up ON secrets (key) WHERE views_left <= 0;";

// From the schema before secrets had an owner: the secrets stored then
// belong to nobody and count for no client's share.
constexpr const char* kFromVersion3 =
    "ALTER TABLE secrets ADD COLUMN owner BLOB NOT NULL DEFAULT x'';"
    "CREATE INDEX secrets_owner ON secrets (owner, expires_at);";

// Leases in flight are found by their secret and their end together: an
// open counts only the leases of its secret that still run, however many
// of them ran out and wait for the sweep.
constexpr const char* kFromVersion4 =
    "DROP INDEX leases_secret;"
    "CREATE INDEX leases_secret_until ON leases (secret, lease_until) WHERE released_at IS NULL;";

// A secret's row with what its leases in flight at `now` (?2) say: how many
// there are and when the first runs out.
constexpr const char* kSecretWithLeases =
    "SELECT s.key, s.size, s.available_at, s.expires_at, s.views_left, count(l.handle), min(l.lease_until)"
    " FROM secrets s LEFT JOIN leases l"
    " ON l.secret = s.key AND l.released_at IS NULL AND l.lease_until > ?2"
    " WHERE s.id = ?1 GROUP BY s.key";

StoreFault faultOf(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_CANTOPEN:
      return StoreFault::unavailable;
    case SQLITE_FULL:
      return StoreFault::full;
    default:
      return StoreFault::internal;
  }
}

// SQLite's messages name constraints and files, never a bound value, so
// they carry neither an id nor blob bytes.
StoreFailure failure(sqlite3* db, int rc, std::string_view operation) {
  std::string message(operation);
  message += ": ";
  message += db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return {faultOf(rc), std::move(message)};
}

StoreFailure internal(std::string_view operation, std::string_view what) {
  return {StoreFault::internal, std::string(operation) + ": " + std::string(what)};
}

// Resets a cached statement and lets go of its bound values (which may
// point into the caller's buffers) when it goes out of scope.
class StatementReset {
 public:
  explicit StatementReset(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~StatementReset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StatementReset(const StatementReset&) = delete;
  StatementReset& operator=(const StatementReset&) = delete;

  sqlite3_stmt* operator*() const { return stmt_; }
  int step() const { return sqlite3_step(stmt_); }

 private:
  sqlite3_stmt* stmt_;
};

void bindText(sqlite3_stmt* stmt, int index, std::string_view text) {
  sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void bindBytes(sqlite3_stmt* stmt, int index, std::string_view bytes) {
  sqlite3_bind_blob64(stmt, index, bytes.data(), bytes.size(), SQLITE_STATIC);
}

int execAll(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

StoreResult<sqlite3_stmt*> prepare(sqlite3* db, const char* sql, std::string_view operation) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(failure(db, rc, operation));
  return stmt;
}

// Opens one connection to an existing file. Never creates it: create()
// makes the file itself, with the mode it must have.
StoreResult<sqlite3*> connect(const std::string& path, std::int64_t busyMillis,
                              std::string_view operation) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    StoreFailure failed = failure(db, rc, operation);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(failed));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(std::clamp<std::int64_t>(busyMillis, 0, INT32_MAX)));
  return db;
}

// Refuses, before anything in the file or about it changes, a file that
// is no database, another program's database, or one of a schema this
// version does not read. A new (empty) database, one of the version
// before schemas were counted, which has the table of secrets, and one of
// the version before leases had rows of their own (2), the one before
// secrets had an owner (3) and the one before leases were found by their
// end (4) pass.
StoreResult<void> checkOwnDatabase(sqlite3* db, const std::string& where) {
  auto stmt = prepare(db,
                      "SELECT (SELECT user_version FROM pragma_user_version),"
                      " (SELECT count(*) FROM sqlite_schema),"
                      " (SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'secrets')",
                      where);
  if (!stmt) return std::unexpected(stmt.error());
  const int rc = sqlite3_step(*stmt);
  const int version = sqlite3_column_int(*stmt, 0);
  const std::int64_t objects = sqlite3_column_int64(*stmt, 1);
  const bool secrets = sqlite3_column_int64(*stmt, 2) != 0;
  sqlite3_finalize(*stmt);
  if (rc != SQLITE_ROW) return std::unexpected(failure(db, rc, where));
  if (version == kSchemaVersion || ((version >= 2 && version <= 4) && secrets) ||
      (version == 0 && (objects == 0 || secrets))) {
    return {};
  }
  if (version != 0) {
    return std::unexpected(internal(where, "schema version " + std::to_string(version) +
                                               " is not one this version reads"));
  }
  return std::unexpected(internal(where, "a database of another program: it has no table of secrets"));
}

// Opens the reserve without following a symbolic link, making it when
// missing: whoever could put a link in its place would have the server
// fill the file that the link names. Only a regular file of this process's
// user will do. The reason when it will not.
std::expected<UniqueFd, std::string> openReserve(const std::string& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno == ELOOP ? std::string("is a symbolic link") : systemReason(errno));
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(systemReason(errno));
  if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("is not a regular file"));
  if (status.st_uid != ::geteuid()) return std::unexpected(std::string("belongs to another user"));
  return fd;
}

bool exists(const std::string& file) {
  struct stat status{};
  return ::lstat(file.c_str(), &status) == 0;
}

// Finishes the file's permissions: readable by its owner only. A file left
// by an older version may be open to everyone; so may its log and index.
void restrictModes(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat status{};
    if (::stat(file.c_str(), &status) != 0 || (status.st_mode & 077) == 0) continue;
    // Not the owner: the file is someone else's to guard, and SQLite will
    // still read it.
    (void)::chmod(file.c_str(), status.st_mode & 0700);
  }
}

}  // namespace

// --- the write path ---------------------------------------------------------

// One queued write: the operation, run in the shared transaction (perhaps
// more than once, when the batch must be tried again), and its outcome.
struct SqliteStore::Write {
  // Runs the operation; counts in its second argument the deletes (of
  // secrets, of leases' keys) that the log must not keep.
  using Run = std::function<StoreResult<void>(Writer&, std::int64_t&)>;

  Write(const char* operation, Run operationRun, bool put = false, bool sweeping = false)
      : name(operation), isPut(put), isSweep(sweeping), run(std::move(operationRun)) {}

  const char* name;  // the operation, for messages
  bool isPut;
  bool isSweep;
  // Answered only once it is on the disk. A lease need not be: losing one
  // in a crash only frees its view.
  bool durable = true;
  Run run;

  std::optional<StoreFailure> failure;  // set when the operation failed
  std::int64_t deleted = 0;             // deletes this attempt made
  bool done = false;                    // guarded by queueMutex_
  // Woken when the write is done, or when it is first in the queue and
  // the batch before it is done, so that it leads the next.
  std::condition_variable wake;
};

class SqliteStore::Writer {
 public:
  enum Sql {
    kBegin,
    kCommit,
    kRollback,
    kStoredBytes,
    kOwnerStoredBytes,
    kAddBytes,
    kInsertSecret,
    kInsertChunk,
    kFindById,
    kFindByKey,
    kInsertLease,
    kFindLease,
    kCountView,
    kMarkReleased,
    kRenew,
    kGiveBack,
    kDeleteChunks,
    kDeleteSecret,
    kDeleteLeases,
    kEndSecretLeases,
    kEndLeases,
    kForgetReleased,
    kUsedUp,
    kExpired,
    kVacuum,
    kFreePages,
    kSqlCount
  };

  Writer(sqlite3* db, const SqliteOptions& options) : db_(db), options_(options) {}
  ~Writer() {
    for (sqlite3_stmt* stmt : stmts_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  sqlite3* db() const { return db_; }

  // Whether the next commit waits for the disk. In WAL mode a commit that
  // does not is still written in order before any later one, so the next
  // commit that waits makes it durable too.
  // SQLite applies this setting when the pragma is compiled, not when it
  // runs: a prepared copy would set it once, at prepareAll, and never again.
  int syncCommits(bool durable) {
    if (durable == durable_) return SQLITE_OK;
    const int rc = sqlite3_exec(db_, durable ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL", nullptr,
                                nullptr, nullptr);
    if (rc == SQLITE_OK) durable_ = durable;
    return rc;
  }

  StoreResult<void> prepareAll() {
    static constexpr std::array<const char*, kSqlCount> kText = {
        "BEGIN IMMEDIATE",
        "COMMIT",
        "ROLLBACK",
        "SELECT stored_bytes FROM totals",
        // What an owner holds: its secrets that a reader could still get.
        "SELECT coalesce(sum(size), 0) FROM secrets WHERE owner = ?1 AND expires_at > ?2 AND views_left > 0",
        "UPDATE totals SET stored_bytes = stored_bytes + ?1",
        "INSERT INTO secrets (id, size, available_at, expires_at, views_left, owner)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        "INSERT INTO chunks (secret, idx, bytes) VALUES (?1, ?2, ?3)",
        kSecretWithLeases,
        "SELECT size, expires_at, views_left FROM secrets WHERE key = ?1",
        "INSERT INTO leases (handle, secret, masked_key, lease_until) VALUES (?1, ?2, ?3, ?4)",
        "SELECT secret, masked_key, lease_until, released_at, views_left, expires_at"
        " FROM leases WHERE handle = ?1",
        "UPDATE secrets SET views_left = ?2 WHERE key = ?1",
        "UPDATE leases SET released_at = ?2, views_left = ?3, expires_at = ?4 WHERE handle = ?1",
        "UPDATE leases SET lease_until = ?2"
        " WHERE handle = ?1 AND released_at IS NULL AND lease_until > ?3",
        "DELETE FROM leases WHERE handle = ?1 AND released_at IS NULL",
        "DELETE FROM chunks WHERE secret = ?1",
        "DELETE FROM secrets WHERE key = ?1",
        "DELETE FROM leases WHERE secret = ?1 AND released_at IS NULL",
        "DELETE FROM leases WHERE secret = ?1 AND released_at IS NULL AND lease_until <= ?2",
        "DELETE FROM leases WHERE handle IN (SELECT handle FROM leases"
        " WHERE released_at IS NULL AND lease_until <= ?1 LIMIT ?2)",
        "DELETE FROM leases WHERE handle IN (SELECT handle FROM leases"
        " WHERE released_at <= ?1 LIMIT ?2)",
        "SELECT key, size FROM secrets WHERE views_left <= 0 LIMIT ?1",
        // Used-up secrets are the other statement's.
        "SELECT key, size FROM secrets s WHERE expires_at <= ?1 AND views_left > 0"
        " AND NOT EXISTS (SELECT 1 FROM leases l"
        "  WHERE l.secret = s.key AND l.released_at IS NULL AND l.lease_until > ?1)"
        " LIMIT ?2",
        "PRAGMA incremental_vacuum(512)",
        "PRAGMA freelist_count",
    };
    for (std::size_t i = 0; i < kSqlCount; ++i) {
      auto stmt = prepare(db_, kText[i], "prepare");
      if (!stmt) return std::unexpected(stmt.error());
      stmts_[i] = *stmt;
    }
    return {};
  }

  // Runs a statement that returns no rows.
  int run(Sql sql) {
    StatementReset statement(stmts_[sql]);
    const int rc = statement.step();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }

  StoreResult<void> put(std::string_view id, const NewSecret& secret, std::int64_t now) {
    const std::uint64_t size = secret.blob.size();
    if (options_.maxStoredBytes != 0) {
      auto stored = storedBytes();
      if (!stored) return std::unexpected(stored.error());
      if (*stored + size > options_.maxStoredBytes) {
        return std::unexpected(overQuota(size, options_.maxStoredBytes, *stored));
      }
    }
    // The single writer sums and inserts in one transaction: puts of one
    // owner never pass its share together.
    if (options_.maxClientStoredBytes != 0 && !secret.owner.empty()) {
      StatementReset sum(stmts_[kOwnerStoredBytes]);
      bindBytes(*sum, 1, secret.owner);
      sqlite3_bind_int64(*sum, 2, now);
      const int rc = sum.step();
      if (rc != SQLITE_ROW) return std::unexpected(failure(db_, rc, "put"));
      const auto held = static_cast<std::uint64_t>(sqlite3_column_int64(*sum, 0));
      if (held + size > options_.maxClientStoredBytes) {
        return std::unexpected(overShare(size, options_.maxClientStoredBytes, held));
      }
    }
    {
      StatementReset insert(stmts_[kInsertSecret]);
      bindText(*insert, 1, id);
      sqlite3_bind_int64(*insert, 2, static_cast<std::int64_t>(size));
      sqlite3_bind_int64(*insert, 3, now + secret.availableIn * 1000);
      sqlite3_bind_int64(*insert, 4, now + secret.expiresIn * 1000);
      sqlite3_bind_int64(*insert, 5, secret.burn ? 1 : secret.maxViews);
      bindBytes(*insert, 6, secret.owner);
      const int rc = insert.step();
      if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
        return std::unexpected(StoreFailure{StoreFault::conflict, "put: the id is taken"});
      }
      if (rc != SQLITE_DONE) return std::unexpected(failure(db_, rc, "put"));
    }
    const std::int64_t key = sqlite3_last_insert_rowid(db_);
    for (std::size_t index = 0; index < secret.blob.chunks.size(); ++index) {
      const auto& chunk = secret.blob.chunks[index];
      StatementReset insert(stmts_[kInsertChunk]);
      sqlite3_bind_int64(*insert, 1, key);
      sqlite3_bind_int64(*insert, 2, static_cast<std::int64_t>(index));
      // The caller's bytes are copied into the database's pages by the step.
      sqlite3_bind_blob64(*insert, 3, chunk.data(), chunk.size(), SQLITE_STATIC);
      const int rc = insert.step();
      if (rc != SQLITE_DONE) return std::unexpected(failure(db_, rc, "put"));
    }
    return addBytes(static_cast<std::int64_t>(size), "put");
  }

  StoreResult<void> open(std::string_view id, const LeaseTerms& terms, const std::string& handle,
                         std::int64_t now, Opening& opening, std::int64_t& deleted) {
    opening = Opening{};
    Found found;
    if (auto got = find(id, now, found, "open"); !got || !found.exists) return got;
    // The secret's leases that ran out go now rather than at the next
    // sweep: their keys are forgotten, and its opens never pile them up.
    {
      StatementReset end(stmts_[kEndSecretLeases]);
      sqlite3_bind_int64(*end, 1, found.key);
      sqlite3_bind_int64(*end, 2, now);
      if (const int rc = end.step(); rc != SQLITE_DONE) return std::unexpected(failure(db_, rc, "open"));
      if (sqlite3_changes(db_) > 0) ++deleted;
    }
    if (now >= found.expiresAt) {
      // A view still being written keeps its blob until its lease is over;
      // the sweep deletes the secret then.
      if (found.leased == 0) return remove(found.key, found.size, "open", deleted);
      return {};
    }
    if (now < found.availableAt) {
      opening.kind = Opening::Kind::notYet;
      opening.availableAt = found.availableAt;
      return {};
    }
    if (found.viewsLeft - found.leased <= 0) {
      // Every view left is out on lease: free again when one runs out or is
      // given back. None out: all are used.
      if (found.leased > 0) {
        opening.kind = Opening::Kind::busy;
        opening.busyUntil = found.firstLeaseEnds;
        opening.busyFor = std::max<std::int64_t>(found.firstLeaseEnds - now, 0);
      }
      return {};
    }
    const std::int64_t leaseUntil = now + options_.leaseMillis;
    {
      StatementReset insert(stmts_[kInsertLease]);
      bindBytes(*insert, 1, handle);
      sqlite3_bind_int64(*insert, 2, found.key);
      bindBytes(*insert, 3, terms.maskedKey.text());
      sqlite3_bind_int64(*insert, 4, leaseUntil);
      const int rc = insert.step();
      if (rc == SQLITE_CONSTRAINT_PRIMARYKEY) return std::unexpected(internal("open", "the ticket is taken"));
      if (rc != SQLITE_DONE) return std::unexpected(failure(db_, rc, "open"));
    }
    opening.kind = Opening::Kind::leased;
    LeasedView& view = opening.view;
    view.id = std::string(id);
    view.key = found.key;
    view.ticketDigest = terms.ticketDigest;
    view.size = static_cast<std::uint64_t>(found.size);
    view.chunkCount = chunkCount(view.size);
    view.viewsLeft = found.viewsLeft - 1;
    view.expiresAt = found.expiresAt;
    view.leaseUntil = leaseUntil;
    return {};
  }

  StoreResult<void> release(const std::string& handle, std::int64_t now, Release& release,
                            std::int64_t& deleted) {
    release = Release{};
    const auto inFlight = readLease(handle, now, release);
    if (!inFlight) return std::unexpected(inFlight.error());
    if (!*inFlight) return {};
    return countView(handle, **inFlight, now, release, deleted);
  }

  StoreResult<void> renew(const std::string& handle, std::int64_t now) {
    StatementReset renew(stmts_[kRenew]);
    bindBytes(*renew, 1, handle);
    sqlite3_bind_int64(*renew, 2, now + options_.leaseMillis);
    sqlite3_bind_int64(*renew, 3, now);
    if (const int rc = renew.step(); rc != SQLITE_DONE) return std::unexpected(failure(db_, rc, "renew"));
    return {};
  }

  StoreResult<void> giveBack(const std::string& handle, std::int64_t& deleted) {
    StatementReset del(stmts_[kGiveBack]);
    bindBytes(*del, 1, handle);
    if (const int rc = del.step(); rc != SQLITE_DONE) return std::unexpected(failure(db_, rc, "give back"));
    // The masked key must leave the log too.
    if (sqlite3_changes(db_) > 0) ++deleted;
    return {};
  }

  // Deletes the secret `id`; `live` says whether it was one that could
  // still be opened (not expired, not used up).
  StoreResult<void> removeById(std::string_view id, std::int64_t now, bool& live, std::int64_t& deleted) {
    live = false;
    Found found;
    if (auto got = find(id, now, found, "remove"); !got || !found.exists) return got;
    live = now < found.expiresAt && found.viewsLeft > 0;
    return remove(found.key, found.size, "remove", deleted);
  }

  // One round of the sweep: forgets leases that ran out and released ones
  // past their ticket time, then deletes a round's worth of the secrets that
  // are used up or expired. `more`: some may be left for another round.
  StoreResult<void> sweep(std::int64_t now, Swept& swept, bool& more, std::int64_t& deleted) {
    swept = Swept{};
    more = false;
    for (const auto& [sql, before] : {std::pair{kEndLeases, now}, std::pair{kForgetReleased, now - options_.ticketMillis}}) {
      StatementReset forget(stmts_[sql]);
      sqlite3_bind_int64(*forget, 1, before);
      sqlite3_bind_int64(*forget, 2, kSweepRound);
      if (const int rc = forget.step(); rc != SQLITE_DONE) return std::unexpected(failure(db_, rc, "sweep"));
      const int forgotten = sqlite3_changes(db_);
      if (forgotten > 0) ++deleted;
      if (forgotten == kSweepRound) more = true;
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> doomed;  // key, size
    for (const Sql sql : {kUsedUp, kExpired}) {
      StatementReset find(stmts_[sql]);
      int next = 1;
      if (sql == kExpired) sqlite3_bind_int64(*find, next++, now);
      sqlite3_bind_int64(*find, next, kSweepRound - static_cast<std::int64_t>(doomed.size()));
      int rc = SQLITE_ROW;
      while ((rc = find.step()) == SQLITE_ROW) {
        doomed.emplace_back(sqlite3_column_int64(*find, 0), sqlite3_column_int64(*find, 1));
      }
      if (rc != SQLITE_DONE) return std::unexpected(failure(db_, rc, "sweep"));
    }
    if (static_cast<std::int64_t>(doomed.size()) == kSweepRound) more = true;
    for (const auto& [key, size] : doomed) {
      if (swept.bytes >= static_cast<std::uint64_t>(kSweepRoundBytes)) {
        more = true;
        break;
      }
      if (auto removed = remove(key, size, "sweep", deleted); !removed) return removed;
      ++swept.secrets;
      swept.bytes += static_cast<std::uint64_t>(size);
    }
    return giveBackRoom(more, deleted);
  }

  // Hands the pages that deletes freed back to the file system, a round's
  // worth at a time: the file shrinks at the next checkpoint. Until then
  // the file keeps them, and new secrets could use them only through the
  // log, which needs room of its own on the disk: on a full disk, uploads
  // would be refused for good.
  StoreResult<void> giveBackRoom(bool& more, std::int64_t& deleted) {
    std::int64_t free = 0;
    {
      StatementReset count(stmts_[kFreePages]);
      if (const int rc = count.step(); rc != SQLITE_ROW) return std::unexpected(failure(db_, rc, "sweep"));
      free = sqlite3_column_int64(*count, 0);
    }
    if (free == 0) return {};
    {
      StatementReset vacuum(stmts_[kVacuum]);
      int rc = SQLITE_ROW;
      while ((rc = vacuum.step()) == SQLITE_ROW) {
      }
      if (rc != SQLITE_DONE) return std::unexpected(failure(db_, rc, "sweep"));
    }
    // Counted as a delete, so that the checkpoint after it truncates.
    ++deleted;
    if (free > kVacuumPages) more = true;
    return {};
  }

 private:
  // A secret's row and its leases in flight, as kSecretWithLeases reads
  // them.
  struct Found {
    bool exists = false;
    std::int64_t key = 0;
    std::int64_t size = 0;
    std::int64_t availableAt = 0;
    std::int64_t expiresAt = 0;
    std::int64_t viewsLeft = 0;
    std::int64_t leased = 0;
    std::int64_t firstLeaseEnds = 0;
  };

  StoreResult<void> find(std::string_view id, std::int64_t now, Found& found, std::string_view operation) {
    StatementReset find(stmts_[kFindById]);
    bindText(*find, 1, id);
    sqlite3_bind_int64(*find, 2, now);
    const int rc = find.step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(failure(db_, rc, operation));
    found.exists = true;
    found.key = sqlite3_column_int64(*find, 0);
    found.size = sqlite3_column_int64(*find, 1);
    found.availableAt = sqlite3_column_int64(*find, 2);
    found.expiresAt = sqlite3_column_int64(*find, 3);
    found.viewsLeft = sqlite3_column_int64(*find, 4);
    found.leased = sqlite3_column_int64(*find, 5);
    found.firstLeaseEnds = sqlite3_column_int64(*find, 6);
    return {};
  }

  // What the lease's row says at `now`. A lease in flight: its secret's
  // key, with its masked key in `release`. Released before, and the ticket
  // not yet over: no key, and `release` is the answer it had. Else
  // (unknown, run out, released too long ago): no key, `release` as it was.
  StoreResult<std::optional<std::int64_t>> readLease(const std::string& handle, std::int64_t now, Release& release) {
    StatementReset find(stmts_[kFindLease]);
    bindBytes(*find, 1, handle);
    const int rc = find.step();
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(failure(db_, rc, "release"));
    if (sqlite3_column_type(*find, 3) != SQLITE_NULL) {
      // Released before: the same answer, while the ticket lasts.
      if (now < sqlite3_column_int64(*find, 3) + options_.ticketMillis) {
        readMaskedKey(*find, release);
        release.kind = Release::Kind::released;
        release.again = true;
        release.viewsLeft = sqlite3_column_int64(*find, 4);
        release.expiresAt = sqlite3_column_int64(*find, 5);
      }
      return {};
    }
    if (sqlite3_column_int64(*find, 2) <= now) return {};
    readMaskedKey(*find, release);
    return sqlite3_column_int64(*find, 0);
  }

  static void readMaskedKey(sqlite3_stmt* lease, Release& release) {
    const auto* masked = static_cast<const char*>(sqlite3_column_blob(lease, 1));
    release.maskedKey.assign(
        std::string_view(masked != nullptr ? masked : "", static_cast<std::size_t>(sqlite3_column_bytes(lease, 1))));
  }

  // Counts the view of the lease in flight `handle` on secret `key`: marks
  // the lease released with the answer it gives, and deletes the secret
  // with its last view. A secret gone meanwhile: unknown.
  StoreResult<void> countView(const std::string& handle, std::int64_t key, std::int64_t now, Release& release,
                              std::int64_t& deleted) {
    std::int64_t size = 0;
    std::int64_t expiresAt = 0;
    std::int64_t viewsLeft = 0;
    {
      StatementReset find(stmts_[kFindByKey]);
      sqlite3_bind_int64(*find, 1, key);
      const int rc = find.step();
      if (rc == SQLITE_DONE) {
        release = Release{};
        return {};
      }
      if (rc != SQLITE_ROW) return std::unexpected(failure(db_, rc, "release"));
      size = sqlite3_column_int64(*find, 0);
      expiresAt = sqlite3_column_int64(*find, 1);
      viewsLeft = sqlite3_column_int64(*find, 2) - 1;
    }
    {
      StatementReset mark(stmts_[kMarkReleased]);
      bindBytes(*mark, 1, handle);
      sqlite3_bind_int64(*mark, 2, now);
      sqlite3_bind_int64(*mark, 3, viewsLeft);
      sqlite3_bind_int64(*mark, 4, expiresAt);
      if (const int rc = mark.step(); rc != SQLITE_DONE) return std::unexpected(failure(db_, rc, "release"));
    }
    release.kind = Release::Kind::released;
    release.viewsLeft = viewsLeft;
    release.expiresAt = expiresAt;
    // The last view (a burning secret has only one): the secret goes with
    // the view's release.
    if (viewsLeft <= 0) return remove(key, size, "release", deleted);
    StatementReset count(stmts_[kCountView]);
    sqlite3_bind_int64(*count, 1, key);
    sqlite3_bind_int64(*count, 2, viewsLeft);
    if (const int rc = count.step(); rc != SQLITE_DONE) return std::unexpected(failure(db_, rc, "release"));
    return {};
  }

  StoreResult<std::uint64_t> storedBytes() {
    StatementReset read(stmts_[kStoredBytes]);
    const int rc = read.step();
    if (rc != SQLITE_ROW) return std::unexpected(failure(db_, rc, "put"));
    return static_cast<std::uint64_t>(sqlite3_column_int64(*read, 0));
  }

  StoreResult<void> addBytes(std::int64_t bytes, std::string_view operation) {
    StatementReset add(stmts_[kAddBytes]);
    sqlite3_bind_int64(*add, 1, bytes);
    const int rc = add.step();
    if (rc != SQLITE_DONE) return std::unexpected(failure(db_, rc, operation));
    return {};
  }

  // Deletes a secret with its pieces and its leases in flight (their keys
  // are forgotten; released ones stay for their ticket time). secure_delete
  // overwrites the freed pages, so the bytes leave the database file at the
  // next checkpoint.
  StoreResult<void> remove(std::int64_t key, std::int64_t size, std::string_view operation,
                           std::int64_t& deleted) {
    for (const Sql sql : {kDeleteLeases, kDeleteChunks, kDeleteSecret}) {
      StatementReset del(stmts_[sql]);
      sqlite3_bind_int64(*del, 1, key);
      const int rc = del.step();
      if (rc != SQLITE_DONE) return std::unexpected(failure(db_, rc, operation));
    }
    ++deleted;
    return addBytes(-size, operation);
  }

  sqlite3* db_;
  const SqliteOptions& options_;
  bool durable_ = true;  // synchronous=FULL, as the connection was set up
  std::array<sqlite3_stmt*, kSqlCount> stmts_{};
};

// --- the read path ----------------------------------------------------------

struct SqliteStore::Reader {
  sqlite3* db = nullptr;
  sqlite3_stmt* chunk = nullptr;
  sqlite3_stmt* health = nullptr;
  sqlite3_stmt* state = nullptr;

  Reader() = default;
  ~Reader() {
    sqlite3_finalize(chunk);
    sqlite3_finalize(health);
    sqlite3_finalize(state);
    sqlite3_close_v2(db);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
};

StoreResult<std::unique_ptr<SqliteStore::Reader>> SqliteStore::acquireReader() {
  {
    std::lock_guard lock(readersMutex_);
    if (!idleReaders_.empty()) {
      auto reader = std::move(idleReaders_.back());
      idleReaders_.pop_back();
      return reader;
    }
  }
  auto reader = std::make_unique<Reader>();
  auto db = connect(path_, options_.busyMillis, "connect");
  if (!db) return std::unexpected(db.error());
  reader->db = *db;
  // A little cache per reader: a blob passes through it once.
  if (const int rc = execAll(reader->db, "PRAGMA query_only=ON; PRAGMA cache_size=-512");
      rc != SQLITE_OK) {
    return std::unexpected(failure(reader->db, rc, "connect"));
  }
  auto chunk = prepare(reader->db, "SELECT rowid, length(bytes) FROM chunks WHERE secret = ?1 AND idx = ?2",
                       "connect");
  if (!chunk) return std::unexpected(chunk.error());
  reader->chunk = *chunk;
  auto health = prepare(reader->db, "SELECT stored_bytes FROM totals", "connect");
  if (!health) return std::unexpected(health.error());
  reader->health = *health;
  auto state = prepare(reader->db, kSecretWithLeases, "connect");
  if (!state) return std::unexpected(state.error());
  reader->state = *state;
  return reader;
}

void SqliteStore::releaseReader(std::unique_ptr<Reader> reader) {
  std::lock_guard lock(readersMutex_);
  if (idleReaders_.size() < kIdleReaders) idleReaders_.push_back(std::move(reader));
}

// --- creation ---------------------------------------------------------------

namespace {

// Runs statements that return no rows; a failure of `where` when one fails.
StoreResult<void> runScript(sqlite3* db, const char* sql, const std::string& where) {
  if (const int rc = execAll(db, sql); rc != SQLITE_OK) return std::unexpected(failure(db, rc, where));
  return {};
}

// The first column of the one row `sql` answers, as a number; 0 when it
// answers none.
StoreResult<std::int64_t> readNumber(sqlite3* db, const char* sql, const std::string& where) {
  auto stmt = prepare(db, sql, where);
  if (!stmt) return std::unexpected(stmt.error());
  const int rc = sqlite3_step(*stmt);
  const std::int64_t value = rc == SQLITE_ROW ? sqlite3_column_int64(*stmt, 0) : 0;
  sqlite3_finalize(*stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(failure(db, rc, where));
  return value;
}

// From the schema before leases had rows of their own (2) or the one before
// secrets had an owner (3), in place.
StoreResult<void> upgradeInPlace(sqlite3* db, std::int64_t version, const std::string& where) {
  if (version == 2) {
    if (auto done = runScript(db, kFromVersion2, where); !done) return done;
    if (auto done = runScript(db, kLeasesSchema, where); !done) return done;
  }
  return runScript(db, kFromVersion3, where);
}

// Copies each blob of the oldest schema's table into the new one's pieces,
// a piece at a time, so that a large one never sits whole in memory.
StoreResult<void> copyOldBlobs(sqlite3* db, const std::string& where) {
  auto rows = prepare(db,
                      "SELECT o.rowid, s.key, s.size FROM secrets_old o"
                      " JOIN secrets s ON s.id = o.id",
                      where);
  if (!rows) return std::unexpected(rows.error());
  auto insert = prepare(db, "INSERT INTO chunks (secret, idx, bytes) VALUES (?1, ?2, ?3)", where);
  if (!insert) {
    sqlite3_finalize(*rows);
    return std::unexpected(insert.error());
  }
  std::vector<std::uint8_t> piece;
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(*rows)) == SQLITE_ROW) {
    const std::int64_t rowid = sqlite3_column_int64(*rows, 0);
    const std::int64_t key = sqlite3_column_int64(*rows, 1);
    const std::int64_t size = sqlite3_column_int64(*rows, 2);
    sqlite3_blob* blob = nullptr;
    rc = sqlite3_blob_open(db, "main", "secrets_old", "blob", rowid, 0, &blob);
    for (std::int64_t index = 0; rc == SQLITE_OK && index * kChunkBytes < size; ++index) {
      const std::int64_t offset = index * kChunkBytes;
      piece.resize(static_cast<std::size_t>(std::min(kChunkBytes, size - offset)));
      rc = sqlite3_blob_read(blob, piece.data(), static_cast<int>(piece.size()), static_cast<int>(offset));
      if (rc != SQLITE_OK) break;
      sqlite3_bind_int64(*insert, 1, key);
      sqlite3_bind_int64(*insert, 2, index);
      sqlite3_bind_blob64(*insert, 3, piece.data(), piece.size(), SQLITE_STATIC);
      rc = sqlite3_step(*insert);
      sqlite3_reset(*insert);
      if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    sqlite3_blob_close(blob);
    if (rc != SQLITE_OK) break;
  }
  sqlite3_finalize(*insert);
  sqlite3_finalize(*rows);
  if (rc != SQLITE_DONE) return std::unexpected(failure(db, rc, where));
  return {};
}

// Makes the schema in a file of no version: a new one, or one of the oldest,
// whose one table of secrets, each blob whole, moves into the new tables.
StoreResult<void> makeSchema(sqlite3* db, const std::string& where) {
  const auto oldTable =
      readNumber(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'secrets'", where);
  if (!oldTable) return std::unexpected(oldTable.error());
  if (*oldTable != 0) {
    auto done = runScript(db, "DROP INDEX IF EXISTS secrets_expiry; ALTER TABLE secrets RENAME TO secrets_old;", where);
    if (!done) return done;
  }
  if (auto done = runScript(db, kSchema, where); !done) return done;
  if (auto done = runScript(db, kLeasesSchema, where); !done) return done;
  if (*oldTable == 0) return {};
  auto moved = runScript(db,
                         "INSERT INTO secrets (id, size, available_at, expires_at, views_left)"
                         " SELECT id, length(blob), available_at, expires_at,"
                         " CASE WHEN burn <> 0 THEN 1 ELSE views_left END FROM secrets_old;"
                         "UPDATE totals SET stored_bytes = (SELECT coalesce(sum(size), 0) FROM secrets);",
                         where);
  if (!moved) return moved;
  if (auto copied = copyOldBlobs(db, where); !copied) return copied;
  // secure_delete overwrites the old copies as the table goes.
  return runScript(db, "DROP TABLE secrets_old", where);
}

// Brings the schema of an open connection up to date inside the current
// transaction.
StoreResult<void> migrate(sqlite3* db, const std::string& where) {
  const auto version = readNumber(db, "PRAGMA user_version", where);
  if (!version) return std::unexpected(version.error());
  if (*version == kSchemaVersion) return {};
  if (*version == 2 || *version == 3) {
    if (auto upgraded = upgradeInPlace(db, *version, where); !upgraded) return upgraded;
  } else if (*version == 0) {
    if (auto made = makeSchema(db, where); !made) return made;
  } else if (*version != 4) {
    return std::unexpected(internal(where, "schema version " + std::to_string(*version) +
                                               " is not one this version reads"));
  }
  // Every file is of version 4 by now.
  if (auto done = runScript(db, kFromVersion4, where); !done) return done;
  const std::string setVersion = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
  return runScript(db, setVersion.c_str(), where);
}

// Sets the writer's connection up and brings the schema up to date in one
// transaction. WAL lets readers go on beside the writer; synchronous=FULL
// syncs every commit, so a stored secret survives a power cut;
// secure_delete overwrites whatever is deleted instead of leaving it in
// free pages. Pages of 16 KiB (for a new file; an existing one keeps its
// size) read a piece of a blob in a quarter of the steps that 4 KiB pages
// take, which is most of what an open of a large secret costs.
StoreResult<void> configureAndMigrate(sqlite3* writer, const std::string& where) {
  auto configured = runScript(writer,
                              "PRAGMA page_size=16384; PRAGMA auto_vacuum=INCREMENTAL;"
                              " PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                              " PRAGMA secure_delete=ON;",
                              where);
  if (!configured) return configured;
  if (auto begun = runScript(writer, "BEGIN IMMEDIATE", where); !begun) return begun;
  if (auto migrated = migrate(writer, where); !migrated) {
    execAll(writer, "ROLLBACK");
    return migrated;
  }
  if (const int rc = execAll(writer, "COMMIT"); rc != SQLITE_OK) {
    StoreFailure failed = failure(writer, rc, where);
    execAll(writer, "ROLLBACK");
    return std::unexpected(std::move(failed));
  }
  return {};
}

}  // namespace

SqliteStore::SqliteStore(std::string path, SqliteOptions options)
    : path_(std::move(path)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = systemMillis;
}

SqliteStore::~SqliteStore() {
  idleReaders_.clear();
  // The writer closes last: the last connection to go folds the log into
  // the file and removes it.
  writer_.reset();
  // The reserve is room held for this process while it runs; the next
  // start takes it again.
  if (reserveHeld_) releaseReserve();
}

StoreResult<std::unique_ptr<SqliteStore>> SqliteStore::create(const std::string& path,
                                                               SqliteOptions options) {
  const std::string where = "database " + path;
  return guarded(where, [&]() -> StoreResult<std::unique_ptr<SqliteStore>> {
    if (sqlite3_threadsafe() == 0) {
      return std::unexpected(internal(where, "SQLite was built without thread support"));
    }
    const auto made = makeFile(path, options.spareBytes != 0, where);
    if (!made) return std::unexpected(made.error());

    // A start that fails leaves none of the files it made. Declared before
    // the store, so its connections are closed by the time it runs.
    struct Undo {
      const std::string& path;
      const Made& made;
      bool keep = false;
      ~Undo() {
        if (!keep) removeMade(path, made);
      }
    } undo{path, *made};

    std::unique_ptr<SqliteStore> store(new SqliteStore(path, std::move(options)));
    auto db = connect(path, store->options_.busyMillis, where);
    if (!db) return std::unexpected(db.error());
    store->writer_ = std::make_unique<Writer>(*db, store->options_);
    if (auto own = checkOwnDatabase(*db, where); !own) return std::unexpected(own.error());
    restrictModes(path);
    if (auto ready = configureAndMigrate(*db, where); !ready) return std::unexpected(ready.error());
    if (auto prepared = store->writer_->prepareAll(); !prepared) {
      return std::unexpected(prepared.error());
    }
    if (auto reserve = store->restoreReserve(); !reserve) return std::unexpected(reserve.error());
    store->made_ = *made;
    undo.keep = true;
    return store;
  });
}

StoreResult<SqliteStore::Made> SqliteStore::makeFile(const std::string& path, bool wantsReserve,
                                                     const std::string& where) {
  Made made;
  made.reserve = wantsReserve && !exists(path + "-reserve");
  // SQLite would create the file with the umask's mode and give its log
  // and index the same; created here, all three are the owner's alone.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  made.database = static_cast<bool>(fd);
  // The log and index of a database that was there are SQLite's to
  // remove when the last connection closes: another process may be
  // using them.
  made.log = made.database && !exists(path + "-wal");
  made.index = made.database && !exists(path + "-shm");
  if (!fd && errno == EEXIST) fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return failed(StoreFault::unavailable, where, systemReason(errno));
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) return failed(StoreFault::unavailable, where, systemReason(errno));
  fd.reset();
  if (!S_ISREG(status.st_mode)) return failed(StoreFault::unavailable, where, "not a regular file");
  return made;
}

void SqliteStore::abandon() {
  idleReaders_.clear();
  writer_.reset();
  removeMade(path_, made_);
  made_ = {};
  // A reserve that was there before this start stays, as it was found.
  reserveHeld_ = false;
}

void SqliteStore::removeMade(const std::string& path, const Made& made) {
  const std::pair<bool, const char*> files[] = {
      {made.database, ""}, {made.log, "-wal"}, {made.index, "-shm"}, {made.reserve, "-reserve"}};
  for (const auto& [mine, suffix] : files) {
    if (mine) (void)::unlink((path + suffix).c_str());
  }
}

// --- the reserve --------------------------------------------------------------

void SqliteStore::releaseReserve() {
  reserveHeld_ = false;
  (void)::unlink((path_ + "-reserve").c_str());
}

StoreResult<void> SqliteStore::restoreReserve() {
  if (options_.spareBytes == 0) return {};
  const std::string file = path_ + "-reserve";
  const auto fd = openReserve(file);
  if (!fd) return failed(StoreFault::unavailable, "database " + path_, file + " " + fd.error() + ": remove it");
  // The blocks must be taken, not merely promised, or they are no reserve;
  // one left larger by an earlier start is cut to this size first.
  const off_t size = static_cast<off_t>(options_.spareBytes);
  if (::ftruncate(fd->get(), size) != 0 || ::posix_fallocate(fd->get(), 0, size) != 0) {
    (void)::unlink(file.c_str());
    return {};  // the next sweep tries again
  }
  reserveHeld_ = true;
  return {};
}

// --- group commit -----------------------------------------------------------

void SqliteStore::submit(Write& write) {
  std::unique_lock lock(queueMutex_);
  queue_.push_back(&write);
  ++stats_.queued;
  while (!write.done) {
    if (leading_) {
      write.wake.wait(lock);
      continue;
    }
    // No batch is running: this caller runs everything queued, its own
    // write among it.
    leading_ = true;
    std::vector<Write*> batch;
    batch.swap(queue_);
    stats_.queued -= batch.size();
    lock.unlock();
    runBatch(batch);
    lock.lock();
    // Only the callers with an answer wake, and the first of those queued
    // meanwhile, to lead the next batch; the rest sleep on.
    leading_ = false;
    for (Write* queued : batch) {
      queued->done = true;
      queued->wake.notify_one();
    }
    if (!queue_.empty()) queue_.front()->wake.notify_one();
  }
}

void SqliteStore::runBatch(const std::vector<Write*>& batch) {
  try {
    runBatchOnce(batch);
  } catch (const std::exception& e) {
    // Nothing of this batch is known to be committed; a transaction still
    // open is rolled back so the next batch starts clean.
    if (sqlite3_get_autocommit(writer_->db()) == 0) writer_->run(Writer::kRollback);
    const bool noMemory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
    for (Write* write : batch) {
      write->failure = internal(write->name, noMemory ? "out of memory" : e.what());
    }
  }
}

// One batch on its way to a commit: the writes still waiting for their
// outcome, and what the attempts so far counted and tried.
struct SqliteStore::Batch {
  std::vector<Write*> pending;
  std::uint64_t commits = 0;
  std::uint64_t writes = 0;
  bool sweeping = false;  // a sweep was committed
  bool folded = false;    // the log was folded in to make room

  void finish(Write* write, StoreFailure failed) {
    write->failure = std::move(failed);
    std::erase(pending, write);
  }
  // `cause` is SQLite's text for the failure, taken before a rollback
  // replaces it.
  void finishAll(int rc, const std::string& cause) {
    for (Write* write : pending) {
      write->failure = StoreFailure{faultOf(rc), std::string(write->name) + ": " + cause};
    }
    pending.clear();
  }
};

void SqliteStore::runBatchOnce(const std::vector<Write*>& batch) {
  Batch run{batch};
  // Each attempt either commits or takes at least one write out of the
  // batch (or gives up the reserve, once), so the loop ends.
  while (!run.pending.empty() && !attempt(run)) {
  }
  foldDeletesIn(batch, run.sweeping);
  std::lock_guard lock(queueMutex_);
  stats_.commits += run.commits;
  stats_.writes += run.writes;
}

bool SqliteStore::attempt(Batch& run) {
  for (Write* write : run.pending) {
    write->failure.reset();
    write->deleted = 0;
  }
  const bool durable = std::ranges::any_of(run.pending, &Write::durable);
  if (const int rc = writer_->syncCommits(durable); rc != SQLITE_OK) {
    run.finishAll(rc, sqlite3_errmsg(writer_->db()));
    return true;
  }
  if (const int rc = writer_->run(Writer::kBegin); rc != SQLITE_OK) {
    run.finishAll(rc, sqlite3_errmsg(writer_->db()));
    return true;
  }
  if (Write* aborting = runEach(run)) {
    if (sqlite3_get_autocommit(writer_->db()) == 0) writer_->run(Writer::kRollback);
    const bool fullDisk = aborting->failure->kind == StoreFault::full;
    if (!fullDisk || aborting->isPut || !makeRoom(run)) run.finish(aborting, *aborting->failure);
    return false;
  }
  return commit(run);
}

SqliteStore::Write* SqliteStore::runEach(Batch& run) {
  sqlite3* db = writer_->db();
  for (Write* write : run.pending) {
    ++run.writes;
    const sqlite3_int64 changesBefore = sqlite3_total_changes64(db);
    auto result = write->run(*writer_, write->deleted);
    if (result) continue;
    write->failure = result.error();
    // A write that failed before it changed anything (an id taken, a quota
    // reached: what a refusal looks like) leaves the others whole; a failed
    // statement changes nothing. One that changed something first, and the
    // failures that roll the whole transaction back themselves (a full
    // disk, an I/O error), end the transaction, and the others are tried
    // again without it. A write that frees room but found none first is
    // tried again with the reserve given up.
    const bool wantsRoom =
        write->failure->kind == StoreFault::full && !write->isPut && (reserveHeld_ || !run.folded);
    if (sqlite3_get_autocommit(db) != 0 || wantsRoom || sqlite3_total_changes64(db) != changesBefore) {
      return write;
    }
  }
  return nullptr;
}

bool SqliteStore::commit(Batch& run) {
  const int rc = writer_->run(Writer::kCommit);
  if (rc == SQLITE_OK) {
    ++run.commits;
    for (Write* write : run.pending) {
      if (write->deleted > 0) deletedSinceCheckpoint_ = true;
      run.sweeping = run.sweeping || write->isSweep;
    }
    return true;
  }
  const std::string cause = sqlite3_errmsg(writer_->db());
  if (sqlite3_get_autocommit(writer_->db()) == 0) writer_->run(Writer::kRollback);
  if (faultOf(rc) != StoreFault::full) {
    run.finishAll(rc, cause);
    return true;
  }
  // The disk is full. Puts are what need new room: they fail, and the rest
  // (which mostly frees room) is tried again, with the reserve given up if
  // even that does not fit.
  std::vector<Write*> puts;
  for (Write* write : run.pending) {
    if (write->isPut) puts.push_back(write);
  }
  for (Write* write : puts) {
    run.finish(write, StoreFailure{StoreFault::full, std::string(write->name) + ": " + cause});
  }
  if (puts.empty() && !makeRoom(run)) {
    run.finishAll(rc, cause);
    return true;
  }
  return false;
}

bool SqliteStore::makeRoom(Batch& run) {
  diskFull_ = true;
  if (reserveHeld_) {
    releaseReserve();
    return true;
  }
  if (run.folded) return false;
  run.folded = true;
  (void)checkpoint();
  return true;
}

void SqliteStore::foldDeletesIn(const std::vector<Write*>& batch, bool sweeping) {
  if (!sweeping && !diskFull_) return;
  if (deletedSinceCheckpoint_) {
    if (auto done = checkpoint(); !done) {
      for (Write* write : batch) {
        if (write->isSweep && !write->failure) write->failure = done.error();
      }
    }
  }
  if (sweeping) {
    if (!reserveHeld_) (void)restoreReserve();
    diskFull_ = options_.spareBytes != 0 && !reserveHeld_;
  }
}

// Folds the log into the database file and truncates it to nothing, so
// that the copies of deleted pages it held are gone.
StoreResult<void> SqliteStore::checkpoint() {
  int rc = sqlite3_wal_checkpoint_v2(writer_->db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  // Secrets stored since the last checkpoint may sit only in the log, and
  // folding them in makes the file grow: on a full disk the reserve makes
  // that room, and the truncated log gives back more.
  if ((rc & 0xff) == SQLITE_FULL && reserveHeld_) {
    diskFull_ = true;
    releaseReserve();
    rc = sqlite3_wal_checkpoint_v2(writer_->db(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }
  // Readers that stayed busy past the deadline: the next sweep tries again.
  if ((rc & 0xff) == SQLITE_BUSY) return {};
  if (rc != SQLITE_OK) return std::unexpected(failure(writer_->db(), rc, "sweep: checkpoint"));
  deletedSinceCheckpoint_ = false;
  return {};
}

// --- the interface ----------------------------------------------------------

StoreResult<void> SqliteStore::put(std::string_view id, const NewSecret& secret) {
  return guarded("put", [&]() -> StoreResult<void> {
    if (const auto why = malformed(secret); !why.empty()) {
      return std::unexpected(internal("put", why));
    }
    Write write(
        "put",
        [&](Writer& writer, std::int64_t&) { return writer.put(id, secret, options_.clock()); },
        true);
    submit(write);
    if (write.failure) return std::unexpected(std::move(*write.failure));
    return {};
  });
}

StoreResult<Opening> SqliteStore::lease(std::string_view id, const LeaseTerms& terms) {
  return guarded("open", [&]() -> StoreResult<Opening> {
    if (terms.ticketDigest.size() != kTicketDigestBytes) {
      return std::unexpected(internal("open", "a ticket digest is not 32 bytes"));
    }
    const std::string handle = leaseHandle(id, terms.ticketDigest);
    Opening opening;
    // Not durable on its own account (a lease lost in a crash counts
    // nothing): a batch of leases alone does not wait for the disk.
    Write write("open", [&](Writer& writer, std::int64_t& deleted) {
      return writer.open(id, terms, handle, options_.clock(), opening, deleted);
    });
    write.durable = false;
    submit(write);
    if (write.failure) return std::unexpected(std::move(*write.failure));
    return opening;
  });
}

StoreResult<Release> SqliteStore::settle(std::string_view id, std::string_view ticketDigest) {
  return guarded("release", [&]() -> StoreResult<Release> {
    // No lease was handed out under a digest of another length.
    if (ticketDigest.size() != kTicketDigestBytes) return Release{};
    const std::string handle = leaseHandle(id, ticketDigest);
    Release release;
    Write write("release", [&](Writer& writer, std::int64_t& deleted) {
      return writer.release(handle, options_.clock(), release, deleted);
    });
    submit(write);
    if (write.failure) return std::unexpected(std::move(*write.failure));
    return release;
  });
}

StoreResult<void> SqliteStore::renew(const LeasedView& view) {
  return guarded("renew", [&]() -> StoreResult<void> {
    if (view.ticketDigest.size() != kTicketDigestBytes) return {};
    const std::string handle = leaseHandle(view.id, view.ticketDigest);
    Write write("renew", [&](Writer& writer, std::int64_t&) { return writer.renew(handle, options_.clock()); });
    write.durable = false;  // like a lease, a moved end lost in a crash costs nothing
    submit(write);
    if (write.failure) return std::unexpected(std::move(*write.failure));
    return {};
  });
}

StoreResult<void> SqliteStore::giveBack(const LeasedView& view) {
  return guarded("give back", [&]() -> StoreResult<void> {
    if (view.ticketDigest.size() != kTicketDigestBytes) return {};
    const std::string handle = leaseHandle(view.id, view.ticketDigest);
    Write write("give back", [&](Writer& writer, std::int64_t& deleted) { return writer.giveBack(handle, deleted); });
    submit(write);
    if (write.failure) return std::unexpected(std::move(*write.failure));
    return {};
  });
}

StoreResult<bool> SqliteStore::remove(std::string_view id) {
  return guarded("remove", [&]() -> StoreResult<bool> {
    bool live = false;
    Write write("remove", [&](Writer& writer, std::int64_t& deleted) {
      return writer.removeById(id, options_.clock(), live, deleted);
    });
    submit(write);
    if (write.failure) return std::unexpected(std::move(*write.failure));
    return live;
  });
}

StoreResult<SecretState> SqliteStore::state(std::string_view id) {
  return guarded("state", [&]() -> StoreResult<SecretState> {
    auto reader = acquireReader();
    if (!reader) return std::unexpected(reader.error());
    const std::int64_t now = options_.clock();
    StoreResult<SecretState> result;
    {
      StatementReset read((*reader)->state);
      bindText(*read, 1, id);
      sqlite3_bind_int64(*read, 2, now);
      const int rc = read.step();
      if (rc == SQLITE_ROW) {
        result = stateAt(now, sqlite3_column_int64(*read, 2), sqlite3_column_int64(*read, 3),
                         sqlite3_column_int64(*read, 4), sqlite3_column_int64(*read, 5),
                         sqlite3_column_int64(*read, 6));
      } else if (rc != SQLITE_DONE) {
        result = std::unexpected(failure((*reader)->db, rc, "state"));
      }
    }
    releaseReader(std::move(*reader));
    return result;
  });
}

StoreResult<Swept> SqliteStore::sweep() {
  return guarded("sweep", [&]() -> StoreResult<Swept> {
    Swept total;
    // Round after round, each its own transaction (and checkpoint), until
    // one leaves nothing behind.
    for (;;) {
      Swept round;
      bool more = false;
      Write write(
          "sweep",
          [&](Writer& writer, std::int64_t& deleted) {
            return writer.sweep(options_.clock(), round, more, deleted);
          },
          false, true);
      submit(write);
      if (write.failure) return std::unexpected(std::move(*write.failure));
      total.secrets += round.secrets;
      total.bytes += round.bytes;
      if (!more) return total;
    }
  });
}

StoreResult<void> SqliteStore::readChunk(const LeasedView& view, std::size_t index,
                                         std::vector<std::uint8_t>& out) {
  return guarded("read chunk", [&]() -> StoreResult<void> {
    if (index >= view.chunkCount) {
      return std::unexpected(internal("read chunk", "no such piece"));
    }
    auto reader = acquireReader();
    if (!reader) return std::unexpected(reader.error());
    StoreResult<void> result;
    sqlite3* db = (*reader)->db;
    // One read transaction for the look-up and the read, so the row found is
    // the row read: a piece's rowid may be taken again once it is deleted.
    if (const int begun = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr); begun != SQLITE_OK) {
      result = std::unexpected(failure(db, begun, "read chunk"));
    } else {
      std::int64_t rowid = 0;
      std::size_t size = 0;
      {
        StatementReset read((*reader)->chunk);
        sqlite3_bind_int64(*read, 1, view.key);
        sqlite3_bind_int64(*read, 2, static_cast<std::int64_t>(index));
        const int rc = read.step();
        if (rc == SQLITE_ROW) {
          rowid = sqlite3_column_int64(*read, 0);
          size = static_cast<std::size_t>(sqlite3_column_int64(*read, 1));
        } else if (rc == SQLITE_DONE) {
          result = std::unexpected(internal("read chunk", "the secret is gone"));
        } else {
          result = std::unexpected(failure(db, rc, "read chunk"));
        }
      }
      if (result) {
        // Straight from the file's pages into the caller's buffer: no copy
        // of the piece in between.
        sqlite3_blob* blob = nullptr;
        int got = sqlite3_blob_open(db, "main", "chunks", "bytes", rowid, 0, &blob);
        if (got == SQLITE_OK) {
          out.resize(size);
          got = sqlite3_blob_read(blob, out.data(), static_cast<int>(size), 0);
        }
        if (got != SQLITE_OK) result = std::unexpected(failure(db, got, "read chunk"));
        sqlite3_blob_close(blob);
      }
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    releaseReader(std::move(*reader));
    return result;
  });
}

StoreResult<void> SqliteStore::health() {
  return guarded("health", [&]() -> StoreResult<void> {
    auto reader = acquireReader();
    if (!reader) return std::unexpected(reader.error());
    StoreResult<void> result;
    {
      StatementReset read((*reader)->health);
      if (const int rc = read.step(); rc != SQLITE_ROW) {
        result = std::unexpected(failure((*reader)->db, rc, "health"));
      }
    }
    releaseReader(std::move(*reader));
    return result;
  });
}

StoreResult<Usage> SqliteStore::usage() {
  return guarded("usage", [&]() -> StoreResult<Usage> {
    auto reader = acquireReader();
    if (!reader) return std::unexpected(reader.error());
    StoreResult<Usage> result;
    sqlite3* db = (*reader)->db;
    sqlite3_stmt* count = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT (SELECT COUNT(*) FROM secrets), stored_bytes FROM totals", -1,
                                &count, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(count);
    if (rc == SQLITE_ROW) {
      result = Usage{sqlite3_column_int64(count, 0), static_cast<std::uint64_t>(sqlite3_column_int64(count, 1))};
    } else {
      result = std::unexpected(failure(db, rc, "usage"));
    }
    sqlite3_finalize(count);
    releaseReader(std::move(*reader));
    return result;
  });
}

SqliteStats SqliteStore::stats() const {
  std::lock_guard lock(queueMutex_);
  return stats_;
}

}  // namespace vesk::server
