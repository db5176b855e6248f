// Copies of an SQLite store and the way back from one. A backup is taken
// while the server runs (SQLite's online backup, which readers and the
// writer go on beside), lands in a new file that only its user may read,
// and records when it was taken. Bringing one back is where a backup does
// harm: every secret in it that was opened after it was taken opens again.
// The restore says how many secrets could, before it writes anything.
#pragma once

#include <cstdint>
#include <string>

#include "common/failure.hpp"

namespace vesk::server {

struct BackupSummary {
  std::int64_t takenAtMillis = 0;  // when the copy was taken
  std::int64_t secrets = 0;        // the secrets in it
  // Secrets in it that can still be opened at the time asked about: stored
  // before the copy was taken, not expired, with views left. Any of them
  // may have been opened since.
  std::int64_t openable = 0;
};

// Writes a copy of the database at `live` to `copy`, a file that must not
// exist yet and is made with mode 0600, and records `nowMillis` in it.
Result<BackupSummary> backupSqlite(const std::string& live, const std::string& copy, std::int64_t nowMillis);

// What the backup at `copy` holds, with `openable` counted at `nowMillis`.
// Fails for a file that is not such a backup.
Result<BackupSummary> readSqliteBackup(const std::string& copy, std::int64_t nowMillis);

// Writes the backup at `copy` to `live` as the server's database: a new
// file of mode 0600 (a damaged database is moved aside first; one in use
// is never written over).
Result<void> restoreSqlite(const std::string& copy, const std::string& live);

}  // namespace vesk::server
