// The SQLite store: one database file in WAL mode, one connection per
// concurrent caller, every change committed before the call returns.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/secret_store.hpp"

struct sqlite3;

namespace vesk::server {

class SqliteStore final : public SecretStore {
 public:
  // Opens (creating when missing) the database at `path` and its table.
  // Fails with a message naming the file.
  static Result<std::unique_ptr<SqliteStore>> open(const std::string& path);

  ~SqliteStore() override;  // closes every connection
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  Result<void> put(std::string_view id, const StoredSecret& secret) override;
  Result<Opening> open(std::string_view id, std::int64_t now) override;
  Result<std::int64_t> sweep(std::int64_t now) override;

 private:
  explicit SqliteStore(std::string path) : path_(std::move(path)) {}

  // A connection for the calling thread's exclusive use until it is given
  // back; a new one is opened when none is idle.
  class Lease;
  Result<sqlite3*> acquire();
  void release(sqlite3* db);
  Result<sqlite3*> connect();

  std::string path_;
  // Held across every write transaction of this process. SQLite's own lock
  // makes a waiting connection sleep and poll, which under contention costs
  // far more than the transaction; waiting here wakes as soon as the writer
  // is done. The database lock still guards against other processes.
  std::mutex writer_;
  std::mutex mutex_;  // guards idle_
  std::vector<sqlite3*> idle_;
};

}  // namespace vesk::server
