#include "server/store/sqlite_backup.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "common/system.hpp"

namespace vesk::server {
namespace {

// The table a backup records its time in. The server ignores it; a restore
// removes it, so that a later backup of the restored database is not taken
// for an older one.
constexpr const char* kTakenTable = "backup_taken";

struct Closer {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Db = std::unique_ptr<sqlite3, Closer>;

std::string reasonOf(sqlite3* db, int rc) {
  return db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
}

Result<Db> openDb(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) return fail("open " + path + ": " + reasonOf(raw, rc));
  sqlite3_busy_timeout(raw, 5000);
  return db;
}

Result<void> exec(sqlite3* db, const std::string& sql, const std::string& path) {
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return fail(path + ": " + sqlite3_errmsg(db));
  }
  return {};
}

// The first column of the first row of `sql`, a number; nullopt when the
// statement fails (a missing table) or gives no row.
std::optional<std::int64_t> number(sqlite3* db, const char* sql, std::int64_t parameter = 0) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
  if (sqlite3_bind_parameter_count(stmt) > 0) sqlite3_bind_int64(stmt, 1, parameter);
  std::optional<std::int64_t> value;
  if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return value;
}

// A new empty file of mode 0600 at `path`, never one that exists (nor a
// link): a copy of the secrets must not land where someone else reads.
Result<void> makeNewFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    return fail(errno == EEXIST ? path + " exists already: a copy is only written to a new file"
                                : messages::openFailed(path, errno));
  }
  // The umask may have taken bits away, never added them; this makes it
  // exactly 0600.
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod " + path + ": " + systemReason(errno));
  return {};
}

// Copies every page of `from` into `to` in one step: the source stays
// readable and writable by others meanwhile (a read transaction in WAL).
Result<void> copyPages(sqlite3* from, sqlite3* to, const std::string& what) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) return fail(what + ": " + sqlite3_errmsg(to));
  int rc = SQLITE_OK;
  // The writer may hold its lock for a moment: the step is tried again.
  for (int attempt = 0; attempt < 200; ++attempt) {
    rc = sqlite3_backup_step(backup, -1);
    if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) break;
    sqlite3_sleep(25);
  }
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return fail(what + ": " + sqlite3_errstr(rc));
  return {};
}

Result<BackupSummary> summarise(sqlite3* db, const std::string& path, std::int64_t nowMillis) {
  const auto taken = number(db, "SELECT at FROM backup_taken WHERE only = 0");
  const auto secrets = number(db, "SELECT count(*) FROM secrets");
  if (!taken || !secrets) return fail(path + " is not a backup made by vesk-server --backup");
  const auto openable = number(db, "SELECT count(*) FROM secrets WHERE views_left > 0 AND expires_at > ?1",
                               nowMillis);
  return BackupSummary{.takenAtMillis = *taken, .secrets = *secrets, .openable = openable.value_or(0)};
}

}  // namespace

Result<BackupSummary> backupSqlite(const std::string& live, const std::string& copy, std::int64_t nowMillis) {
  // The live database is opened as it is: never made where it is missing.
  auto source = openDb(live, SQLITE_OPEN_READWRITE);
  if (!source) return std::unexpected(source.error());
  if (number(source->get(), "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = 'secrets'")
          .value_or(0) == 0) {
    return fail(live + " is not a vesk-server database: it has no table of secrets");
  }
  if (auto made = makeNewFile(copy); !made) return std::unexpected(made.error());
  auto written = [&]() -> Result<BackupSummary> {
    auto target = openDb(copy, SQLITE_OPEN_READWRITE);
    if (!target) return std::unexpected(target.error());
    if (auto copied = copyPages(source->get(), target->get(), "backup of " + live); !copied) {
      return std::unexpected(copied.error());
    }
    // One file, synced, holding its own time.
    const std::string record = "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL;"
                               " CREATE TABLE IF NOT EXISTS " + std::string(kTakenTable) +
                               " (only INTEGER PRIMARY KEY CHECK (only = 0), at INTEGER NOT NULL);"
                               " INSERT OR REPLACE INTO " + kTakenTable + " VALUES (0, " +
                               std::to_string(nowMillis) + ");";
    if (auto recorded = exec(target->get(), record, copy); !recorded) return std::unexpected(recorded.error());
    return summarise(target->get(), copy, nowMillis);
  }();
  if (!written) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) (void)::unlink((copy + suffix).c_str());
  }
  return written;
}

Result<BackupSummary> readSqliteBackup(const std::string& copy, std::int64_t nowMillis) {
  auto db = openDb(copy, SQLITE_OPEN_READONLY);
  if (!db) return std::unexpected(db.error());
  return summarise(db->get(), copy, nowMillis);
}

Result<void> restoreSqlite(const std::string& copy, const std::string& live) {
  auto source = openDb(copy, SQLITE_OPEN_READONLY);
  if (!source) return std::unexpected(source.error());
  if (!number(source->get(), "SELECT at FROM backup_taken WHERE only = 0")) {
    return fail(copy + " is not a backup made by vesk-server --backup");
  }
  // A database left beside its log is one whose last writes are in the
  // log: it is moved aside whole, not written over.
  for (const char* suffix : {"-wal", "-journal"}) {
    struct stat status{};
    if (::lstat((live + suffix).c_str(), &status) == 0) {
      return fail(live + suffix + " exists: move the database and its files aside first");
    }
  }
  if (auto made = makeNewFile(live); !made) {
    return fail(made.error().message + " (move the database aside first; never restore over one in use)");
  }
  auto written = [&]() -> Result<void> {
    auto target = openDb(live, SQLITE_OPEN_READWRITE);
    if (!target) return std::unexpected(target.error());
    if (auto copied = copyPages(source->get(), target->get(), "restore of " + copy); !copied) return copied;
    return exec(target->get(), "PRAGMA synchronous=FULL; DROP TABLE IF EXISTS " + std::string(kTakenTable), live);
  }();
  if (!written) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) (void)::unlink((live + suffix).c_str());
  }
  return written;
}

}  // namespace vesk::server
