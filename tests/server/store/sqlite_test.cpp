// The SQLite store: the contract suite on it, then what only a file-backed
// store has to show (its schema upgrades, the files it refuses, makes and
// gives back, their modes, its reserve and the shared commits).
#include "server/store/sqlite_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/server/store/contract.hpp"

namespace vesk::server::testing {
namespace {

namespace fs = std::filesystem;

// A folder of its own, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X's in place with characters that make the name unique, so it needs
    // a writable buffer. After the call the same string holds the name of the folder it made.
    std::string pattern = (fs::temp_directory_path() / "vesk-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = pattern;
  }
  ~TempDir() {
    // The overload that takes an error code does not throw for a failed removal, which matters in
    // a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // A copy would name the same folder, and whichever object died first would delete it under the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  std::string file(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A file that is missing or cannot be opened reads as an empty string, because the stream iterator
// is at its end from the start. databaseFiles() relies on this when there is no log beside the
// database.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the database, as bytes.
std::string databaseFiles(const std::string& path) {
  std::string all;
  for (const char* suffix : {"", "-wal", "-shm"}) all += slurp(path + suffix);
  return all;
}

// Runs SQL on a connection of the test's own, apart from the store's.
class Direct {
 public:
  // sqlite3_open makes the database if there is none, which is how the tests below lay down files
  // of other schemas. The busy timeout lets a statement wait up to ten seconds for a lock that the
  // store holds for a moment.
  explicit Direct(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10'000);
  }
  // Closing ends a transaction that is still open by rolling it back. A statement not yet
  // finalized would make sqlite3_close refuse and leave the connection open.
  ~Direct() { sqlite3_close(db_); }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Takes several statements separated by semicolons and stops at the first that fails. On success
  // the error pointer stays null, and sqlite3_free accepts that.
  void exec(const char* sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql, nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
    sqlite3_free(error);
  }
  // Gives the first column of the first row, or -1 if the query has no row or does not compile. A
  // query that fails therefore never passes for a count of zero.
  std::int64_t number(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    std::int64_t value = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
  }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Sets only the lease and ticket lengths and the clock. The remaining options keep their defaults,
// and a test that needs another limit or busy time changes the returned copy.
SqliteOptions optionsWith(const FakeClock& clock) {
  SqliteOptions options;
  options.leaseMillis = kLease;
  options.ticketMillis = kTicket;
  options.clock = clock.function();
  return options;
}

// Adapts SqliteStore to the contract suite. The folder, the options and the clock live as long as
// this object, while restart() replaces the store on top of them, so a test can close and reopen
// the same database without losing time or data.
class SqliteUnderTest final : public ClockedStoreUnderTest {
 public:
  explicit SqliteUnderTest(const StoreLimits& limits) : options_(optionsWith(clock_)) {
    options_.maxClientStoredBytes = kClientShare;
    options_.maxStoredBytes = limits.maxStoredBytes;
    restart();
  }
  // False after a create() that failed. store() dereferences the pointer without asking, so
  // makeSqlite() checks this first.
  bool ready() const { return store_ != nullptr; }
  SecretStore& store() override { return *store_; }

  void restart() override {
    // The old store has to be closed before the new one opens the same path. Assigning over it
    // would have both alive at once, and the old one's closing would then run after the new one's
    // start.
    store_.reset();
    auto created = SqliteStore::create(path_, options_);
    if (!created) {
      ADD_FAILURE() << created.error().message;
      return;
    }
    store_ = std::move(*created);
  }
  // Moves what the log holds into the database file and cuts the log to nothing, so that keeps()
  // does not find old page images there. The connection is a temporary and closes at the end of
  // the statement.
  void flush() override { Direct(path_).exec("PRAGMA wal_checkpoint(TRUNCATE)"); }
  // The bytes of every file, free pages and the log included.
  bool keeps(std::string_view marker) override { return databaseFiles(path_).find(marker) != std::string::npos; }
  // Compares the tables with each other on a separate connection, which sees only what is
  // committed. The result is empty when they agree. With 10 bytes counted and secrets of 7 in
  // total it reads "3 bytes counted but not stored; ".
  std::string disagreement() override {
    Direct direct(path_);
    std::string found;
    // Each query yields zero on a consistent database. Leases with released_at set are left out of
    // the second one, so a settled lease may stay after its secret is gone. The third can go below
    // zero, when more is stored than counted.
    const std::pair<const char*, const char*> checks[] = {
        {"pieces of no secret",
         "SELECT count(*) FROM chunks c WHERE NOT EXISTS (SELECT 1 FROM secrets s WHERE s.key = c.secret)"},
        {"leases in flight of no secret",
         "SELECT count(*) FROM leases l WHERE released_at IS NULL"
         " AND NOT EXISTS (SELECT 1 FROM secrets s WHERE s.key = l.secret)"},
        {"bytes counted but not stored",
         "SELECT stored_bytes - (SELECT coalesce(sum(size), 0) FROM secrets) FROM totals"},
    };
    for (const auto& [what, sql] : checks) {
      if (const std::int64_t n = direct.number(sql); n != 0) found += std::to_string(n) + " " + what + "; ";
    }
    return found;
  }

 private:
  // The order of these members matters. path_ is built from dir_, and destruction runs backwards,
  // so the store closes its files before the folder is removed.
  TempDir dir_;
  std::string path_ = dir_.file("secrets.db");
  SqliteOptions options_;
  std::unique_ptr<SqliteStore> store_;
};

// Gives null when the store could not be created. The constructor cannot return a failure, so it
// records one in the test and leaves ready() false.
std::unique_ptr<StoreUnderTest> makeSqlite(const StoreLimits& limits) {
  auto made = std::make_unique<SqliteUnderTest>(limits);
  if (!made->ready()) return nullptr;
  return made;
}

INSTANTIATE_TEST_SUITE_P(Sqlite, StoreContract,
                         ::testing::Values(Backend{"sqlite", makeSqlite}), backendName);

// Both make() overloads open the same path, so a second call after the first store is closed is a
// reopening. The stores are locals of the tests and so end before the clock and the folder here.
class SqliteStoreTest : public ::testing::Test {
 protected:
  // A function that returns a value cannot use the ASSERT macros. It records the failure and
  // returns null, and the callers stop on that themselves.
  std::unique_ptr<SqliteStore> make(SqliteOptions options) {
    auto created = SqliteStore::create(path_, std::move(options));
    EXPECT_TRUE(created) << created.error().message;
    return created ? std::move(*created) : nullptr;
  }
  std::unique_ptr<SqliteStore> make() { return make(optionsWith(clock_)); }

  TempDir dir_;
  std::string path_ = dir_.file("secrets.db");
  FakeClock clock_;
};

// Takes out one view under new terms. When the lease fails, the test is marked as failed but goes
// on with an empty view, which has no usable ticket.
LeasedView leaseOf(SecretStore& store, std::string_view id) {
  const auto opening = store.lease(id, freshTerms());
  EXPECT_TRUE(opening) << opening.error().message;
  EXPECT_TRUE(opening && opening->kind == Opening::Kind::leased) << id;
  return opening ? opening->view : LeasedView{};
}

// Puts the secret together again by reading its pieces in order of their index. One buffer serves
// for all the reads.
std::vector<std::uint8_t> readAll(SecretStore& store, const LeasedView& view) {
  std::vector<std::uint8_t> all;
  std::vector<std::uint8_t> piece;
  for (std::size_t i = 0; i < view.chunkCount; ++i) {
    const auto read = store.readChunk(view, i, piece);
    EXPECT_TRUE(read) << read.error().message;
    all.insert(all.end(), piece.begin(), piece.end());
  }
  return all;
}

// False covers both an error and an answer other than released. Tests that must tell these apart
// call settle() themselves.
bool released(SecretStore& store, const LeasedView& view) {
  const auto got = store.settle(view.id, view.ticketDigest);
  return got && got->kind == Release::Kind::released;
}

std::vector<std::uint8_t> joined(const ChunkedBlob& blob) {
  std::vector<std::uint8_t> all;
  for (const auto& chunk : blob.chunks) all.insert(all.end(), chunk.begin(), chunk.end());
  return all;
}

TEST_F(SqliteStoreTest, AnOlderFileKeepsItsSecretsAcrossTheUpgrade) {
  // Two full pieces and one byte over, so the upgrade has to cut the blob in three, the last of a
  // single byte.
  const std::vector<std::uint8_t> big = joined(makeBlob(2 * kBlobChunkBytes + 1, 5));
  // Zero bytes and bytes that are not valid UTF-8 would be lost or cut short if the upgrade moved
  // the blob as text.
  const std::vector<std::uint8_t> small = {0, 1, 0xff, 0x80, 0, 'x'};
  {
    // The schema as the previous version made it, and one of its rows of
    // each kind.
    Direct old(path_);
    // No user_version is set, so it stays 0. The foreign database in the refusal test below has 0
    // as well, so the version alone cannot tell an old store from another program's file.
    old.exec(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE secrets (id TEXT PRIMARY KEY NOT NULL, blob BLOB NOT NULL,"
        " available_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,"
        " views_left INTEGER NOT NULL, burn INTEGER NOT NULL);"
        "CREATE INDEX secrets_expiry ON secrets (expires_at);");
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(old.get(), "INSERT INTO secrets VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    struct Row {
      const char* id;
      const std::vector<std::uint8_t>* blob;
      std::int64_t availableAt;
      std::int64_t viewsLeft;
      int burn;
    };
    // "big" has three views, "burner" five but with its burn flag set, and "later" becomes
    // available a minute after the start.
    for (const Row& row : {Row{"big", &big, kStart, 3, 0}, Row{"burner", &small, kStart, 5, 1},
                           Row{"later", &small, kStart + 60'000, 1, 0}}) {
      // SQLITE_STATIC makes SQLite use the memory without copying it. The names are literals and
      // the blobs outlive the loop, so they are still there when the statement runs.
      sqlite3_bind_text(insert, 1, row.id, -1, SQLITE_STATIC);
      sqlite3_bind_blob64(insert, 2, row.blob->data(), row.blob->size(), SQLITE_STATIC);
      sqlite3_bind_int64(insert, 3, row.availableAt);
      sqlite3_bind_int64(insert, 4, kStart + 3'600'000);
      sqlite3_bind_int64(insert, 5, row.viewsLeft);
      sqlite3_bind_int(insert, 6, row.burn);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      // A statement that has run must be reset before new values can be bound to it.
      sqlite3_reset(insert);
    }
    // Has to come before the connection closes at the end of this block, as an open statement
    // would keep it from closing.
    sqlite3_finalize(insert);
  }
  const std::uint64_t stored = big.size() + 2 * small.size();

  SqliteOptions options = optionsWith(clock_);
  // The limit is the three old blobs plus one byte. The first put below takes that byte and the
  // second is refused as full. Had the upgrade started its total at zero, both would fit.
  options.maxStoredBytes = stored + 1;  // the stored total came across too
  auto store = make(options);
  ASSERT_NE(store, nullptr);
  EXPECT_TRUE(store->put("one-more-byte", makeSecret(1, false, 0, 60, 1)));
  const auto full = store->put("another-byte", makeSecret(1, false, 0, 60, 1));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, StoreFault::full);

  const LeasedView bigView = leaseOf(*store, "big");
  EXPECT_EQ(bigView.viewsLeft, 2);
  EXPECT_EQ(bigView.chunkCount, 3u);
  EXPECT_TRUE(readAll(*store, bigView) == big);
  // The row said five views, but its burn flag leaves it just one, so nothing remains once this
  // one is out. Its release then ends the secret.
  const LeasedView burner = leaseOf(*store, "burner");
  EXPECT_EQ(burner.viewsLeft, 0);
  EXPECT_TRUE(readAll(*store, burner) == small);
  ASSERT_TRUE(released(*store, burner));
  EXPECT_EQ(store->state("burner")->kind, SecretState::Kind::gone);
  // A lease asked for too early is an answer that names the time, not an error.
  const auto later = store->lease("later", freshTerms());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->kind, Opening::Kind::notYet);
  EXPECT_EQ(later->availableAt, kStart + 60'000);

  // Opening the file again finds it current and changes nothing.
  store.reset();
  // This time without the tight limit, as only the reading of the file matters here.
  store = make();
  ASSERT_NE(store, nullptr);
  // A view is counted when it is settled, not when it is leased. The first lease of "big" was
  // never settled, so three views are still on record and this second lease also reports two left.
  EXPECT_EQ(leaseOf(*store, "big").viewsLeft, 2);
  Direct check(path_);
  EXPECT_EQ(check.number("PRAGMA user_version"), 5);
  EXPECT_EQ(check.number("SELECT count(*) FROM sqlite_schema WHERE name = 'secrets_old'"), 0);
  // Secrets stored before they had an owner belong to nobody.
  EXPECT_EQ(check.number("SELECT count(*) FROM secrets WHERE owner = x''"), check.number("SELECT count(*) FROM secrets"));
}

TEST_F(SqliteStoreTest, AFileThatCountedLeasesInItsSecretsIsUpgraded) {
  {
    // The schema that kept views out on lease as counters in the secret's
    // row: "leased" has one view counted on lease, one left.
    Direct old(path_);
    // Each of the two secrets holds three bytes, hence the 6 in totals. "leased" has views_left 1
    // and in_flight 1, "used" has views_left 0 and in_flight 1. In this schema a view left
    // views_left as soon as it was leased.
    old.exec(
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE secrets (key INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE,"
        " size INTEGER NOT NULL, available_at INTEGER NOT NULL, expires_at INTEGER NOT NULL,"
        " views_left INTEGER NOT NULL, in_flight INTEGER NOT NULL DEFAULT 0,"
        " lease_until INTEGER NOT NULL DEFAULT 0);"
        "CREATE INDEX secrets_expiry ON secrets (expires_at);"
        "CREATE INDEX secrets_leased ON secrets (lease_until) WHERE in_flight > 0;"
        "CREATE INDEX secrets_used_up ON secrets (in_flight) WHERE views_left = 0;"
        "CREATE TABLE chunks (secret INTEGER NOT NULL, idx INTEGER NOT NULL, bytes BLOB NOT NULL,"
        " PRIMARY KEY (secret, idx));"
        "CREATE TABLE totals (only INTEGER PRIMARY KEY CHECK (only = 0), stored_bytes INTEGER NOT NULL);"
        "INSERT INTO totals VALUES (0, 6);"
        "INSERT INTO secrets VALUES (1, 'leased', 3, 1800000000000, 1800003600000, 1, 1, 1800000060000);"
        "INSERT INTO chunks VALUES (1, 0, x'616263');"
        "INSERT INTO secrets VALUES (2, 'used', 3, 1800000000000, 1800003600000, 0, 1, 1800000060000);"
        "INSERT INTO chunks VALUES (2, 0, x'646566');"
        "PRAGMA user_version=2;");
  }
  auto store = make();
  ASSERT_NE(store, nullptr);
  // The old counters name no ticket, so a lease they counted cannot be settled any more. It is
  // dropped, and the view that was left is free to be leased at once instead of being reported as
  // busy.
  const auto leased = store->state("leased");
  ASSERT_TRUE(leased) << leased.error().message;
  EXPECT_EQ(leased->kind, SecretState::Kind::ready);
  EXPECT_EQ(leased->viewsLeft, 1);
  const LeasedView view = leaseOf(*store, "leased");
  EXPECT_TRUE(readAll(*store, view) == std::vector<std::uint8_t>({'a', 'b', 'c'}));
  EXPECT_TRUE(released(*store, view));
  // The one whose last view was out on lease is used up, and swept.
  EXPECT_EQ(store->state("used")->kind, SecretState::Kind::gone);
  // One secret only: the release above already removed "leased" and its three bytes, and the sweep
  // takes "used" with the other three, which brings the total from 6 to 0.
  const auto swept = store->sweep();
  ASSERT_TRUE(swept);
  EXPECT_EQ(swept->secrets, 1);
  EXPECT_EQ(store->usage()->bytes, 0u);
  Direct check(path_);
  EXPECT_EQ(check.number("PRAGMA user_version"), 5);
}

// What a file is, as far as a refused start may not change it.
struct FileState {
  // Stays 0 for a path that does not exist, so two looks at a missing file compare equal, and a
  // file that has appeared since compares different.
  mode_t mode = 0;
  std::string bytes;
  bool operator==(const FileState&) const = default;
};
FileState stateOf(const std::string& path) {
  struct stat status{};
  if (::stat(path.c_str(), &status) != 0) return {};
  // Keeps the permission bits with setuid, setgid and sticky, and drops the file type. Only
  // regular files are read: a folder has no bytes to give, and opening a pipe would wait for a
  // writer.
  return {status.st_mode & 07777, S_ISREG(status.st_mode) ? slurp(path) : std::string()};
}

TEST_F(SqliteStoreTest, RefusesFilesItCannotUseAndLeavesThemAsTheyWere) {
  const std::string folder = dir_.path().string();
  const std::string garbage = dir_.file("garbage.db");
  // Long enough to hold a whole database header, but without SQLite's signature at its start.
  std::ofstream(garbage) << std::string(8192, 'g');
  const std::string newer = dir_.file("newer.db");
  // Far above the 5 that the store writes, so this stands for a file of a later schema. The
  // temporary connection is closed again by the end of the line.
  Direct(newer).exec("PRAGMA user_version=99");
  const std::string foreign = dir_.file("foreign.db");
  Direct(foreign).exec("CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('kept');");
  // A store that opens closes its file up to 0600. Starting from 0644 makes it visible if a
  // refused start has already changed the mode.
  for (const std::string& file : {garbage, newer, foreign}) ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  struct Case {
    std::string path;
    StoreFault kind;
  };
  // Paths that cannot be opened as a file are unavailable. Files that do open but hold something
  // the store cannot use are internal.
  const Case cases[] = {
      {dir_.file("missing/secrets.db"), StoreFault::unavailable},
      {folder, StoreFault::unavailable},
      {garbage, StoreFault::internal},
      {newer, StoreFault::internal},
      {foreign, StoreFault::internal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const FileState before = stateOf(c.path);
    const auto created = SqliteStore::create(c.path);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, c.kind) << created.error().message;
    // The message has to name the path, so that whoever starts the server can tell which file was
    // refused.
    EXPECT_NE(created.error().message.find(c.path), std::string::npos) << created.error().message;
    // Its mode and bytes as they were, and nothing made beside it.
    EXPECT_TRUE(stateOf(c.path) == before);
    for (const char* suffix : {"-wal", "-shm", "-journal", "-reserve"}) {
      EXPECT_FALSE(fs::exists(c.path + suffix)) << suffix;
    }
  }
}

TEST_F(SqliteStoreTest, AReserveThatIsNotAPlainFileOfItsOwnIsNeverWritten) {
  const std::string reserve = path_ + "-reserve";
  const std::string target = dir_.file("target");
  struct Case {
    std::string_view name;
    // Runs inside the loop and not when the table is built, because the cases put different things
    // at the same path one after another. It returns nothing, which lets a case use an ASSERT
    // macro.
    std::function<void()> place;
    std::string_view reason;
  };
  const Case cases[] = {
      {"a link to a file", [&] { std::ofstream(target) << "keep"; fs::create_symlink(target, reserve); },
       "is a symbolic link"},
      // Followed, the link would make the file it names.
      {"a link to nowhere", [&] { fs::create_symlink(target, reserve); }, "is a symbolic link"},
      {"a folder", [&] { fs::create_directory(reserve); }, "is a directory"},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(reserve.c_str(), 0600), 0); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.place();
    // Read after the case is set up. For the first case the target holds "keep", for the others it
    // is missing, and a store that wrote through the link would change either.
    const FileState targetBefore = stateOf(target);
    const auto created = SqliteStore::create(path_, optionsWith(clock_));
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, StoreFault::unavailable);
    EXPECT_EQ(created.error().message, "database " + path_ + ": " + reserve + " " + std::string(c.reason) +
                                           ": remove it");
    EXPECT_TRUE(stateOf(target) == targetBefore);
    // The database this start made is gone again.
    EXPECT_FALSE(fs::exists(path_));
    // Removes a link without touching what it points to, and a folder or a pipe just as well. With
    // the target removed too, the second link really points to nothing.
    fs::remove_all(reserve);
    fs::remove(target);
  }
}

TEST_F(SqliteStoreTest, AnAbandonedStartRemovesOnlyTheFilesItMadeAndAClosedStoreItsReserve) {
  auto fresh = make();
  ASSERT_NE(fresh, nullptr);
  ASSERT_TRUE(fresh->put("x", makeSecret(1)));
  // The database did not exist before this store, so everything at the path was made by it, and
  // abandoning takes it all away, even with a secret stored. The files are gone at the call
  // itself, not only once the store is destroyed.
  fresh->abandon();
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  // A store that closes takes its reserve along.
  const std::string reserve = path_ + "-reserve";
  {
    auto first = make();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(first->put("kept", makeSecret(1)));
    ASSERT_TRUE(fs::exists(reserve));
  }
  EXPECT_FALSE(fs::exists(reserve));

  // One that a crash left, of another size, is taken as it is found; a
  // database that was there keeps everything, that reserve too.
  std::ofstream(reserve) << "left by a crash";
  auto again = make();
  ASSERT_NE(again, nullptr);
  // Here the database was there before the start, so abandoning must leave it and its reserve in
  // place, unlike the ordinary close above.
  again->abandon();
  again.reset();
  EXPECT_TRUE(fs::exists(path_));
  EXPECT_TRUE(fs::exists(reserve));
  auto reopened = make();
  ASSERT_NE(reopened, nullptr);
  // The few bytes the crash left have become a reserve of full size. optionsWith() does not set
  // spareBytes, so the default is what counts.
  EXPECT_EQ(fs::file_size(reserve), SqliteOptions{}.spareBytes);
  EXPECT_EQ(reopened->lease("kept", freshTerms())->kind, Opening::Kind::leased);
  reopened.reset();
  EXPECT_FALSE(fs::exists(reserve));
}

TEST_F(SqliteStoreTest, ALockedDatabaseIsUnavailableButReadsGoOn) {
  SqliteOptions options = optionsWith(clock_);
  // Each write below has to give up on the lock, and a short wait keeps the test quick.
  options.busyMillis = 50;
  auto store = make(options);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->put("read", makeSecret(2)));
  const LeasedView view = leaseOf(*store, "read");

  Direct other(path_);  // another process's writer, in effect
  // Takes the write lock at once instead of at the first change. In WAL mode this shuts out other
  // writers but not readers, which is the difference the test is about.
  other.exec("BEGIN IMMEDIATE");
  const auto put = store->put("blocked", makeSecret(1));
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, StoreFault::unavailable);
  EXPECT_EQ(put.error().message, "put: database is locked");
  const auto opened = store->lease("read", freshTerms());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, StoreFault::unavailable);
  // The fault is unavailable, not an answer of unknown, so the caller learns that the release was
  // not judged and may be repeated.
  const auto release = store->settle(view.id, view.ticketDigest);
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().kind, StoreFault::unavailable);
  std::vector<std::uint8_t> piece;
  EXPECT_TRUE(store->readChunk(view, 0, piece));
  EXPECT_TRUE(store->health());
  const auto state = store->state("read");
  ASSERT_TRUE(state) << state.error().message;
  // Only the lease taken before the lock. The one that failed has left no trace.
  EXPECT_EQ(state->leased, 1);
  other.exec("COMMIT");

  // Nothing was leased by the failed open nor counted by the failed
  // release, which can be asked again.
  EXPECT_EQ(leaseOf(*store, "read").viewsLeft, 1);
  // The same ticket that was turned away during the lock is accepted now. One of two views is then
  // settled, which leaves one on record while the second lease is still out.
  EXPECT_TRUE(released(*store, view));
  EXPECT_EQ(store->state("read")->viewsLeft, 1);
}

// The time a write is judged on is read once it holds the writer's lock:
// a release that waited for the lock past its lease's end is refused, and
// a reader who leased the view freed by that end keeps it.
TEST_F(SqliteStoreTest, AReleaseThatWaitedPastItsLeasesEndIsRefusedAndTheNewerLeaseStaysWhole) {
  SqliteOptions options = optionsWith(clock_);
  // Must be longer than the two waits for the queue below, of up to ten seconds each, or the
  // waiting write would give up before the lock is freed.
  options.busyMillis = 20'000;
  auto store = make(options);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->put("held", makeSecret(1)));
  ASSERT_TRUE(store->put("other", makeSecret(1)));
  const LeasedView late = leaseOf(*store, "held");

  // Another connection holds the write lock: a first write waits in its
  // transaction, and the release and a newer open queue behind it, the
  // release first.
  Direct other(path_);
  other.exec("BEGIN IMMEDIATE");
  std::thread leader([&] { leaseOf(*store, "other"); });
  // Waits until n writes are queued, for at most 2000 rounds of 5 ms, about ten seconds. It
  // returns the count it last saw, so a failed check shows how far the queue got.
  auto queued = [&](std::size_t n) {
    for (int i = 0; i < 2000 && store->stats().queued < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return store->stats().queued;
  };
  // Filled by the thread and read only after the join. An empty value means that the thread never
  // got an answer.
  std::optional<StoreResult<Release>> lateGot;
  std::thread releaser([&] { lateGot = store->settle(late.id, late.ticketDigest); });
  // The opener starts only once the release is seen in the queue, which fixes their order.
  ASSERT_EQ(queued(1), 1u);
  // Kept outside the thread because its ticket is needed to settle the new lease at the end.
  const LeaseTerms newer = freshTerms();
  std::optional<StoreResult<Opening>> newerGot;
  std::thread opener([&] { newerGot = store->lease("held", newer); });
  ASSERT_EQ(queued(2), 2u);
  *clock_.now += kLease;
  // By now a whole lease has passed on the clock. If the store took the time at the call to
  // settle(), the release would still count, use up the only view of "held" and leave nothing for
  // the newer open.
  other.exec("COMMIT");
  leader.join();
  releaser.join();
  opener.join();

  ASSERT_TRUE(lateGot && *lateGot) << (lateGot ? lateGot->error().message : "no answer");
  // A late release is answered as unknown. It is no fault, so the call itself succeeds.
  EXPECT_EQ((*lateGot)->kind, Release::Kind::unknown);
  ASSERT_TRUE(newerGot && *newerGot);
  // Leased and not busy: the end of the old lease has freed the only view.
  ASSERT_EQ((*newerGot)->kind, Opening::Kind::leased);
  const auto released = store->settle("held", newer.ticketDigest);
  ASSERT_TRUE(released);
  EXPECT_EQ(released->kind, Release::Kind::released);
  // The key has to be the one masked for the newer ticket, which shows that the late release did
  // not put its own in place.
  EXPECT_EQ(released->maskedKey.text(), maskedFor(newer.ticketDigest));
}

TEST_F(SqliteStoreTest, LeasesOutliveTheProcessThatHandedThemOut) {
  auto store = make();
  ASSERT_TRUE(store->put("held", makeSecret(1)));
  ASSERT_TRUE(store->put("returned", makeSecret(1)));
  const LeasedView held = leaseOf(*store, "held");
  const LeasedView returned = leaseOf(*store, "returned");
  store.reset();

  store = make();
  // The only view is still out on the lease that the earlier store handed out, which the new one
  // can know only from the file.
  EXPECT_EQ(store->lease("held", freshTerms())->kind, Opening::Kind::busy);
  // The view came from a store that no longer exists, but its id and ticket digest are enough to
  // settle it here.
  EXPECT_TRUE(released(*store, held));
  // Gives the view back uncounted, so the secret can be leased again at once although it had a
  // single view.
  ASSERT_TRUE(store->giveBack(returned));
  EXPECT_TRUE(released(*store, leaseOf(*store, "returned")));
  const auto swept = store->sweep();
  ASSERT_TRUE(swept);
  EXPECT_EQ(store->usage()->secrets, 0);
}

TEST_F(SqliteStoreTest, SweepsHandTheRoomOfDeletedSecretsBackToTheDisk) {
  // On a full disk, new secrets could not reach room that the file keeps:
  // they pass through the log, which needs room of its own.
  auto store = make();
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->put("kept", makeSecret(1, false, 0, 3600, kBlobChunkBytes)));
  for (const char* id : {"a", "b", "c", "d"}) {
    // Two pieces each and a life of ten seconds, between two secrets that live an hour. The last
    // of those is written after these four, so the file can shrink only if what lies behind the
    // gap is moved forward.
    ASSERT_TRUE(store->put(id, makeSecret(1, false, 0, 10, 2 * kBlobChunkBytes)));
  }
  ASSERT_TRUE(store->put("kept-last", makeSecret(1, false, 0, 3600, kBlobChunkBytes)));
  ASSERT_TRUE(store->sweep());  // folds the log into the file
  const auto full = fs::file_size(path_);
  // One piece, four times two and one more make ten, without SQLite's own overhead.
  EXPECT_GE(full, 10 * kBlobChunkBytes);

  *clock_.now += 10'000;
  const auto swept = store->sweep();
  ASSERT_TRUE(swept) << swept.error().message;
  EXPECT_EQ(swept->secrets, 4);
  // Eight pieces were deleted. Asking for seven leaves one for pages that stay partly used and for
  // the tables' own records.
  EXPECT_LE(fs::file_size(path_), full - 7 * kBlobChunkBytes);
  // The log is emptied but still there, since file_size() throws for a missing file.
  EXPECT_EQ(fs::file_size(path_ + "-wal"), 0u);
  // What stayed is whole, the secret stored after the deleted ones too.
  for (const char* id : {"kept", "kept-last"}) {
    const LeasedView view = leaseOf(*store, id);
    EXPECT_TRUE(readAll(*store, view) == joined(makeBlob(kBlobChunkBytes))) << id;
  }
}

TEST_F(SqliteStoreTest, FilesAreTheOwnersAloneWhateverTheUmask) {
  // A file left by an older version readable by all is closed up too.
  const std::string older = dir_.file("older.db");
  // Makes an empty file, which SQLite takes as a database with nothing in it yet. With round
  // brackets the line would declare a variable instead.
  std::ofstream{older};
  ASSERT_EQ(::chmod(older.c_str(), 0644), 0);

  // Under this mask a file made the ordinary way ends up as 0644, so a mode of 0600 must come from
  // the store itself.
  const mode_t before = ::umask(022);
  for (const std::string& path : {path_, older}) {
    SCOPED_TRACE(path);
    auto created = SqliteStore::create(path, optionsWith(clock_));
    ASSERT_TRUE(created) << created.error().message;
    // The write makes sure that the log and its index exist. The store stays open during the
    // checks, as a close would take the reserve away.
    ASSERT_TRUE((*created)->put("x", makeSecret(1)));
    for (const char* suffix : {"", "-wal", "-shm", "-reserve"}) {
      struct stat status{};
      ASSERT_EQ(::stat((path + suffix).c_str(), &status), 0) << suffix;
      EXPECT_EQ(status.st_mode & 0777, 0600u) << suffix;
    }
  }
  ::umask(before);
}

// Counts the syncs of every database log opened while it is installed: a
// shim over the default file system that SQLite opens files through.
class LogSyncCounter {
 public:
  LogSyncCounter() {
    // Null asks for the current default. The copy made next inherits its functions, so only
    // opening needs one of its own.
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.zName = "vesk-sync-counter";
    // SQLite allocates this many bytes for each file it opens. With a header of 24 bytes and a
    // real file of 120, say, it would be 144, and both lie in one block.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    methods_ = {};
    // The 1 makes it the default, so only databases opened from here on are counted. The counter
    // must therefore exist before the store.
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 1), SQLITE_OK);
  }
  ~LogSyncCounter() {
    // SQLite holds a pointer to vfs_, so all connections opened through it must be closed by now.
    // In the test below the counter is declared before the store and so outlives it.
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(base_, 1);
  }
  // SQLite keeps the address of vfs_, and vfs_ that of this object, so a copy would still report
  // to the original.
  LogSyncCounter(const LogSyncCounter&) = delete;
  LogSyncCounter& operator=(const LogSyncCounter&) = delete;

  std::uint64_t syncs() const { return syncs_.load(); }

 private:
  // Our header, then the default file system's own file.
  struct File {
    // Has to be the first member, because SQLite handles the whole block as a sqlite3_file and
    // of() casts it back.
    sqlite3_file base;
    LogSyncCounter* counter;
    bool log;
    // The real file begins right behind this header, in the extra room that szOsFile asked for.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static File& of(sqlite3_file* file) { return *reinterpret_cast<File*>(file); }

  static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* self = static_cast<LogSyncCounter*>(vfs->pAppData);
    File& mine = of(file);
    // SQLite calls xClose on a file whose methods are set even when opening failed. Null until the
    // real file is open keeps it from closing one that never was.
    mine.base.pMethods = nullptr;
    mine.counter = self;
    // SQLite says with this flag that the file is a write-ahead log, so its name need not be
    // looked at.
    mine.log = (flags & SQLITE_OPEN_WAL) != 0;
    // The default's open gets base_ and not our copy, whose pAppData now points to this object.
    const int rc = self->base_->xOpen(self->base_, name, mine.real(), flags, outFlags);
    if (rc != SQLITE_OK || mine.real()->pMethods == nullptr) return rc;
    {
      std::lock_guard lock(self->methodsMutex_);
      // All files share one table, filled at the first open. A version of 0 marks it as still
      // empty, since real tables start at 1. The mutex is there because files may be opened on
      // several threads.
      if (self->methods_.iVersion == 0) self->wrap(*mine.real()->pMethods);
    }
    mine.base.pMethods = &self->methods_;
    return rc;
  }

  // Every method passes through to the real file; xSync counts first.
  void wrap(const sqlite3_io_methods& real) {
    // Copying first also takes over iVersion, which tells SQLite how many of the later entries it
    // may call.
    methods_ = real;
    // The lambdas capture nothing, so they convert to plain function pointers. Each finds the real
    // file and its methods through the file it is given, not through this table.
    methods_.xClose = [](sqlite3_file* f) {
      sqlite3_file* r = of(f).real();
      return r->pMethods->xClose(r);
    };
    methods_.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
      return of(f).real()->pMethods->xRead(of(f).real(), b, n, o);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
      return of(f).real()->pMethods->xWrite(of(f).real(), b, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) {
      return of(f).real()->pMethods->xTruncate(of(f).real(), n);
    };
    // The flag set at opening tells the log from the database file, whose syncs are passed on
    // uncounted. The count goes up before the sync is tried.
    methods_.xSync = [](sqlite3_file* f, int flags) {
      if (of(f).log) ++of(f).counter->syncs_;
      return of(f).real()->pMethods->xSync(of(f).real(), flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) {
      return of(f).real()->pMethods->xFileSize(of(f).real(), n);
    };
    methods_.xLock = [](sqlite3_file* f, int l) { return of(f).real()->pMethods->xLock(of(f).real(), l); };
    methods_.xUnlock = [](sqlite3_file* f, int l) { return of(f).real()->pMethods->xUnlock(of(f).real(), l); };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return of(f).real()->pMethods->xCheckReservedLock(of(f).real(), out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return of(f).real()->pMethods->xFileControl(of(f).real(), op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* f) { return of(f).real()->pMethods->xSectorSize(of(f).real()); };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return of(f).real()->pMethods->xDeviceCharacteristics(of(f).real());
    };
    // The four shared memory methods carry the index of the log. Without them SQLite could not use
    // WAL mode on these files in the ordinary way.
    methods_.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return of(f).real()->pMethods->xShmMap(of(f).real(), page, size, extend, out);
    };
    methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return of(f).real()->pMethods->xShmLock(of(f).real(), offset, n, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) { of(f).real()->pMethods->xShmBarrier(of(f).real()); };
    methods_.xShmUnmap = [](sqlite3_file* f, int remove) {
      return of(f).real()->pMethods->xShmUnmap(of(f).real(), remove);
    };
    methods_.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) {
      return of(f).real()->pMethods->xFetch(of(f).real(), o, n, out);
    };
    methods_.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) {
      return of(f).real()->pMethods->xUnfetch(of(f).real(), o, p);
    };
  }

  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  std::mutex methodsMutex_;
  sqlite3_io_methods methods_{};
  // Atomic because a sync runs on whichever thread is committing, while the test reads the count
  // on its own.
  std::atomic<std::uint64_t> syncs_{0};
};

// What the store answers is on the disk by then, whatever wrote before it:
// a lease's own commit need not wait for the disk, and the durable write
// after it must still.
TEST_F(SqliteStoreTest, EveryAnsweredChangeIsSyncedEvenAfterALeaseThatWasNot) {
  LogSyncCounter counter;
  auto store = make();
  ASSERT_NE(store, nullptr);
  LeasedView view;
  // The steps build on each other and must run in this order: "a" is stored, leased and settled,
  // "b" is leased, and "c" is stored, leased and removed.
  const std::pair<const char*, std::function<bool()>> steps[] = {
      {"put", [&] { return static_cast<bool>(store->put("a", makeSecret(1))); }},
      {"put of another", [&] { return static_cast<bool>(store->put("b", makeSecret(2))); }},
      {"settle after a lease", [&] {
         view = leaseOf(*store, "a");
         return released(*store, view);
       }},
      {"put after a lease", [&] {
         leaseOf(*store, "b");
         return static_cast<bool>(store->put("c", makeSecret(1)));
       }},
      {"remove after a lease", [&] {
         leaseOf(*store, "c");
         // An error and an answer that nothing was removed both count as a failed step.
         return store->remove("c").value_or(false);
       }},
  };
  for (const auto& [what, step] : steps) {
    const std::uint64_t before = counter.syncs();
    ASSERT_TRUE(step()) << what;
    // The check is only that the number grew. How many syncs a commit takes is left to SQLite.
    EXPECT_GT(counter.syncs(), before) << what << ": answered before it was on the disk";
  }
}

TEST_F(SqliteStoreTest, WritesQueuedTogetherShareACommitAndKeepTheirOwnResults) {
  SqliteOptions options = optionsWith(clock_);
  // Longer than the ten seconds the test may spend waiting for the queue to fill, so the write
  // that waits for the lock does not give up first.
  options.busyMillis = 20'000;
  auto store = make(options);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->put("taken", makeSecret(1)));
  ASSERT_TRUE(store->put("shared", makeSecret(1)));
  ASSERT_TRUE(store->put("held", makeSecret(2)));
  const LeasedView held = leaseOf(*store, "held");

  // Another connection holds the write lock, so the first caller waits in
  // its transaction and every other queues behind it.
  Direct other(path_);
  other.exec("BEGIN IMMEDIATE");
  constexpr int kThreads = 16;
  enum class Got { ok, conflict, leased, busy, released, unknown, failed };
  // Sized before the threads start, so each writes its own element without a lock and nothing
  // moves. An element still at failed means its call did not give the expected answer.
  std::vector<Got> got(kThreads, Got::failed);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value, as the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      Got& mine = got[static_cast<std::size_t>(i)];
      // Threads 0 to 9 store new secrets, 10 and 11 repeat an id that exists, 12 and 13 compete
      // for a single view, and 14 and 15 settle with the same ticket.
      if (i < 10) {
        mine = store->put("fresh-" + std::to_string(i), makeSecret(1)) ? Got::ok : Got::failed;
      } else if (i < 12) {
        const auto put = store->put("taken", makeSecret(1));
        mine = !put && put.error().kind == StoreFault::conflict ? Got::conflict : Got::failed;
      } else if (i < 14) {
        const auto opening = store->lease("shared", freshTerms());
        mine = !opening                                     ? Got::failed
               : opening->kind == Opening::Kind::leased ? Got::leased
               : opening->kind == Opening::Kind::busy   ? Got::busy
                                                        : Got::failed;
      } else {
        // The lease in flight, and the same ticket under another id.
        const auto release = store->settle(i == 14 ? "held" : "taken", held.ticketDigest);
        mine = !release                                       ? Got::failed
               : release->kind == Release::Kind::released ? Got::released
                                                          : Got::unknown;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Fifteen, not sixteen: the caller that is waiting in its transaction is not counted as queued.
  while (store->stats().queued < kThreads - 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Taken while the lock is still held, so none of the sixteen writes is among these commits yet.
  const SqliteStats before = store->stats();
  EXPECT_EQ(before.queued, kThreads - 1u);
  other.exec("COMMIT");
  for (auto& thread : threads) thread.join();

  // The waiting caller's own commit, then one for the fifteen behind it.
  EXPECT_EQ(store->stats().commits - before.commits, 2u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], Got::ok) << i;
  EXPECT_EQ(got[10], Got::conflict);
  EXPECT_EQ(got[11], Got::conflict);
  // The threads reach the queue in no fixed order, so either may get the view, but exactly one
  // must.
  EXPECT_TRUE((got[12] == Got::leased && got[13] == Got::busy) ||
              (got[12] == Got::busy && got[13] == Got::leased));
  EXPECT_EQ(got[14], Got::released);
  // The ticket is good, but for "held" and not for "taken", so the id has to match as well.
  EXPECT_EQ(got[15], Got::unknown);
  // The failed puts took nothing of the others with them.
  for (int i = 0; i < 10; ++i) leaseOf(*store, "fresh-" + std::to_string(i));
  // Two views, of which thread 14 settled one. The attempt under the other id took nothing from
  // it.
  EXPECT_EQ(store->state("held")->viewsLeft, 1);
}

}  // namespace
}  // namespace vesk::server::testing
