// The embedded store: one SQLite file beside the server, in WAL mode, every
// write synced before the call returns.
//
// Writes from any number of threads share commits: callers queue their
// operations, one of them runs everything queued in one transaction (one
// that fails leaves the others whole: it either failed before it changed
// anything, or the others are run again without it), syncs once and hands
// every caller its own result. Reading a blob
// goes through separate connections, so a long answer never holds up a
// write.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/store/store.hpp"

namespace vesk::server {

// What the spare file holds besides twice the largest secret: the secrets
// stored since the log was last folded into the file, which folding makes
// the file grow by on a full disk. The log is folded every 1000 pages, just
// under 16 MiB with the 16 KiB pages of a new file.
inline constexpr std::uint64_t kSpareLogRoom = 16 * kBlobChunkBytes;

// The spare file for secrets of up to `largestSecret` sealed bytes: deleting
// one puts a copy of each page it overwrites in the log, about twice its
// size, and the log's unfolded pages must find room first.
constexpr std::uint64_t spareBytesFor(std::uint64_t largestSecret) {
  return 2 * largestSecret + kSpareLogRoom;
}

struct SqliteOptions {
  // How long a lease handed out by lease() lasts unless renewed: after that
  // it is given back, its key forgotten.
  std::int64_t leaseMillis = 2 * 60 * 1000;
  // How long after a release asking again answers the same key.
  std::int64_t ticketMillis = 10 * 60 * 1000;
  // Where every time decision reads the time (ms since the Unix epoch).
  std::function<std::int64_t()> clock = systemMillis;
  // The most sealed bytes stored at once; a put past it fails with `full`.
  // 0: no quota.
  std::uint64_t maxStoredBytes = 0;
  // The most sealed bytes one owner's secrets may hold at once (those
  // expired or used up count no more); a put past it fails with
  // `clientFull`. 0: no share.
  std::uint64_t maxClientStoredBytes = 0;
  // How long a call waits for a database that another process holds locked
  // before it fails with `unavailable`.
  std::int64_t busyMillis = 5000;
  // Bytes kept in a spare file beside the database ("PATH-reserve") and
  // given up when the disk is full, so that leases, settlements and sweeps
  // can still write their changes and free space; the next sweep takes the
  // room back. On a full disk the
  // last secrets stored may sit only in the log, and folding them into the
  // file makes the file grow; deleting a secret puts a copy of each of its
  // overwritten pages in the log. So the spare file should be
  // spareBytesFor(the largest secret accepted), or a large delete waits
  // until room appears. 0: no spare file.
  std::uint64_t spareBytes = 4 * kBlobChunkBytes;
};

// Counters of the write path, for benchmarks and tests.
struct SqliteStats {
  std::uint64_t writes = 0;   // operations run (put, open, release, sweep, ...)
  std::uint64_t commits = 0;  // transactions committed
  std::uint64_t queued = 0;   // operations waiting for a commit right now
};

class SqliteStore final : public SecretStore {
 public:
  // Opens the database at `path`, creating it (mode 0600, whatever the
  // umask) when missing, and brings its schema up to date in one
  // transaction, keeping the secrets of an older schema. Leases in flight
  // in the file stay in flight: another process may hold them. Fails with
  // `unavailable` when the file cannot be opened, is not a regular file,
  // stays locked past the busy deadline, or its reserve ("PATH-reserve")
  // is a symbolic link or not a regular file of this process's user;
  // `internal` when it is not a database, or another program's, or of a
  // schema this version does not read. A file it refuses is left as it
  // was, mode included; a failure removes the files that it made.
  static StoreResult<std::unique_ptr<SqliteStore>> create(const std::string& path,
                                                           SqliteOptions options = {});

  // Closes the database and removes the files that create() made (a new
  // database, its log and index, the reserve), leaving any that were there
  // before: for a start that fails once the store is open. No call may be
  // running, and none may follow.
  void abandon() override;

  // Closes every connection and removes the reserve; no call may be
  // running.
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  StoreResult<void> put(std::string_view id, const NewSecret& secret) override;
  StoreResult<Opening> lease(std::string_view id, const LeaseTerms& terms) override;
  StoreResult<void> readChunk(const LeasedView& view, std::size_t index,
                              std::vector<std::uint8_t>& out) override;
  StoreResult<void> renew(const LeasedView& view) override;
  StoreResult<void> giveBack(const LeasedView& view) override;
  StoreResult<Release> settle(std::string_view id, std::string_view ticketDigest) override;
  // Read on a connection of its own, beside the writes.
  StoreResult<SecretState> state(std::string_view id) override;
  StoreResult<bool> remove(std::string_view id) override;
  // Also truncates the write-ahead log whenever a secret was deleted since
  // the last truncation, so deleted bytes leave every file of the database.
  StoreResult<Swept> sweep() override;
  StoreResult<void> health() override;
  StoreResult<Usage> usage() override;

  SqliteStats stats() const;

 private:
  struct Write;
  class Writer;
  struct Reader;
  struct Batch;

  SqliteStore(std::string path, SqliteOptions options);

  // Queues `write` and returns once it has been committed or has failed.
  void submit(Write& write);
  void runBatch(const std::vector<Write*>& batch);
  void runBatchOnce(const std::vector<Write*>& batch);
  // One transaction over the writes still pending: true once the batch is
  // done (committed, or failed whole), false when what is left must be
  // tried again.
  bool attempt(Batch& run);
  // Runs each pending write; returns the write whose failure ended the
  // transaction (or that wants room first), if any. No write runs in a
  // savepoint: SQLite would copy every page the write changes, to a
  // temporary file past 64 KiB, four of our pages, which a small upload
  // passes.
  Write* runEach(Batch& run);
  // Commits what the writes did: true once the batch is done, false
  // when the disk was full and what is left must be tried again.
  bool commit(Batch& run);
  // On a full disk: first the reserve goes, then the log is folded into the
  // file and truncated, which frees the room that earlier deletes took in
  // it. Says whether there was anything left to try.
  bool makeRoom(Batch& run);
  // After a sweep, and after every batch while the disk is full, folds the
  // log in when something was deleted, so that the deleted bytes leave it
  // and the room they took is there for the next write; a sweep then takes
  // the reserve back.
  void foldDeletesIn(const std::vector<Write*>& batch, bool sweeping);
  StoreResult<void> checkpoint();

  StoreResult<std::unique_ptr<Reader>> acquireReader();
  void releaseReader(std::unique_ptr<Reader> reader);

  void releaseReserve();
  // Fails only when the reserve's name holds something the store must not
  // write to; a disk without the room leaves the reserve for a later try.
  StoreResult<void> restoreReserve();

  // Which of the database's files create() made: the log and index count
  // only with a database made too.
  struct Made {
    bool database = false;
    bool log = false;
    bool index = false;
    bool reserve = false;
  };
  static void removeMade(const std::string& path, const Made& made);
  // Makes the database file at `path` (mode 0600) when missing, and says
  // which files this start makes; fails when what is there is no regular
  // file, or cannot be made or opened.
  static StoreResult<Made> makeFile(const std::string& path, bool wantsReserve, const std::string& where);

  std::string path_;
  SqliteOptions options_;
  Made made_;

  std::unique_ptr<Writer> writer_;  // used only by the caller leading a batch

  mutable std::mutex queueMutex_;  // guards everything down to stats_
  std::vector<Write*> queue_;
  bool leading_ = false;
  SqliteStats stats_;

  // Touched only by the caller leading a batch.
  bool deletedSinceCheckpoint_ = true;  // a previous run may have left deleted bytes
  bool reserveHeld_ = false;  // the reserve file is in place
  bool diskFull_ = false;     // a write found the disk full since the last sweep

  std::mutex readersMutex_;  // guards idleReaders_
  std::vector<std::unique_ptr<Reader>> idleReaders_;
};

}  // namespace vesk::server
