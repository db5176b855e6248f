#include "server/sqlite_store.hpp"

#include <sqlite3.h>

#include <utility>

namespace vesk::server {
namespace {

// Waits this long for another connection's write transaction before giving
// up with "database is locked".
constexpr int kBusyTimeoutMillis = 10000;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS secrets ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " blob BLOB NOT NULL,"
    " available_at INTEGER NOT NULL,"
    " expires_at INTEGER NOT NULL,"
    " views_left INTEGER NOT NULL,"
    " burn INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS secrets_expiry ON secrets (expires_at);";

std::unexpected<Failure> dbFailure(sqlite3* db, std::string_view what) {
  return fail("database: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Rolls back on every path that does not reach commit().
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {
    // IMMEDIATE takes the write lock at once, so two opens of one secret
    // cannot both read the same view count.
    begun_ = exec(db, "BEGIN IMMEDIATE");
  }
  ~Transaction() {
    if (begun_) exec(db_, "ROLLBACK");
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  bool begun() const { return begun_; }
  bool commit() {
    if (!exec(db_, "COMMIT")) return false;
    begun_ = false;
    return true;
  }

 private:
  sqlite3* db_;
  bool begun_ = false;
};

}  // namespace

class SqliteStore::Lease {
 public:
  Lease(SqliteStore& store, sqlite3* db) : store_(store), db_(db) {}
  ~Lease() { store_.release(db_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

 private:
  SqliteStore& store_;
  sqlite3* db_;
};

Result<std::unique_ptr<SqliteStore>> SqliteStore::open(const std::string& path) {
  std::unique_ptr<SqliteStore> store(new SqliteStore(path));
  auto db = store->acquire();
  if (!db) return std::unexpected(db.error());
  Lease lease(*store, *db);
  if (!exec(*db, kSchema)) return dbFailure(*db, path);
  return store;
}

SqliteStore::~SqliteStore() {
  for (sqlite3* db : idle_) sqlite3_close_v2(db);
}

Result<sqlite3*> SqliteStore::connect() {
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path_.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string message = "database: " + path_ + ": " +
                          (db != nullptr ? sqlite3_errmsg(db) : "cannot allocate a connection");
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMillis);
  // WAL lets the sweep and the opens go on side by side; synchronous=FULL
  // syncs every commit, so a secret that was answered 201 survives even a
  // power cut. secure_delete overwrites a deleted blob's pages with zeros
  // instead of leaving them in the file's free list.
  static constexpr const char* kPragmas =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA secure_delete=ON;";
  if (!exec(db, kPragmas)) {
    std::string message = "database: " + path_ + ": " + sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return fail(std::move(message));
  }
  return db;
}

Result<sqlite3*> SqliteStore::acquire() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      return db;
    }
  }
  return connect();
}

void SqliteStore::release(sqlite3* db) {
  std::lock_guard lock(mutex_);
  idle_.push_back(db);
}

Result<void> SqliteStore::put(std::string_view id, const StoredSecret& secret) {
  auto db = acquire();
  if (!db) return std::unexpected(db.error());
  Lease lease(*this, *db);
  Statement insert(*db,
                   "INSERT INTO secrets (id, blob, available_at, expires_at, views_left, burn)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!insert) return dbFailure(*db, "store");
  sqlite3_stmt* s = insert.get();
  // The blob's bytes stay with the caller until the step below is done.
  sqlite3_bind_text(s, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  sqlite3_bind_blob64(s, 2, secret.blob.data(), secret.blob.size(), SQLITE_STATIC);
  sqlite3_bind_int64(s, 3, secret.availableAt);
  sqlite3_bind_int64(s, 4, secret.expiresAt);
  sqlite3_bind_int64(s, 5, secret.maxViews);
  sqlite3_bind_int(s, 6, secret.burn ? 1 : 0);
  std::lock_guard writing(writer_);
  // Outside an explicit transaction the insert commits (and, with
  // synchronous=FULL, syncs) before the step returns.
  if (sqlite3_step(s) != SQLITE_DONE) return dbFailure(*db, "store");
  return {};
}

Result<Opening> SqliteStore::open(std::string_view id, std::int64_t now) {
  auto db = acquire();
  if (!db) return std::unexpected(db.error());
  Lease lease(*this, *db);
  std::lock_guard writing(writer_);
  Transaction transaction(*db);
  if (!transaction.begun()) return dbFailure(*db, "open");

  Statement select(*db,
                   "SELECT blob, available_at, expires_at, views_left, burn FROM secrets"
                   " WHERE id = ?1");
  if (!select) return dbFailure(*db, "open");
  sqlite3_bind_text(select.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  const int step = sqlite3_step(select.get());
  if (step == SQLITE_DONE) return Opening{};
  if (step != SQLITE_ROW) return dbFailure(*db, "open");

  const std::int64_t availableAt = sqlite3_column_int64(select.get(), 1);
  const std::int64_t expiresAt = sqlite3_column_int64(select.get(), 2);
  const std::int64_t viewsLeft = sqlite3_column_int64(select.get(), 3);
  const bool burn = sqlite3_column_int(select.get(), 4) != 0;

  Opening opening;
  const bool expired = now >= expiresAt;
  const bool notYet = !expired && now < availableAt;
  if (!expired && !notYet) {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(select.get(), 0));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(select.get(), 0));
    opening.kind = Opening::Kind::delivered;
    opening.blob.assign(bytes, bytes + size);
  }
  sqlite3_reset(select.get());

  if (notYet) {
    opening.kind = Opening::Kind::notYet;
    opening.availableAt = availableAt;
    return opening;
  }
  // An expired or used-up secret is deleted, never merely hidden.
  const bool last = expired || burn || viewsLeft <= 1;
  opening.viewsLeft = last ? 0 : viewsLeft - 1;
  opening.expiresAt = expiresAt;
  Statement change(*db, last ? "DELETE FROM secrets WHERE id = ?1"
                             : "UPDATE secrets SET views_left = views_left - 1 WHERE id = ?1");
  if (!change) return dbFailure(*db, "open");
  sqlite3_bind_text(change.get(), 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  if (sqlite3_step(change.get()) != SQLITE_DONE) return dbFailure(*db, "open");
  // The view counts only once it is committed; the blob is handed out after.
  if (!transaction.commit()) return dbFailure(*db, "open");
  if (expired) return Opening{};
  return opening;
}

Result<std::int64_t> SqliteStore::sweep(std::int64_t now) {
  auto db = acquire();
  if (!db) return std::unexpected(db.error());
  Lease lease(*this, *db);
  Statement remove(*db, "DELETE FROM secrets WHERE expires_at <= ?1");
  if (!remove) return dbFailure(*db, "sweep");
  sqlite3_bind_int64(remove.get(), 1, now);
  std::lock_guard writing(writer_);
  if (sqlite3_step(remove.get()) != SQLITE_DONE) return dbFailure(*db, "sweep");
  return sqlite3_changes64(*db);
}

}  // namespace vesk::server
