/*
 * Runs SqliteStore against a real database file and checks when a secret is delivered, withheld or
 * deleted. The fixture gives each test its own folder and an open store; a test puts secrets in,
 * then opens or sweeps them at times it passes in, so expiry needs no real waiting. Results are
 * checked twice: by what the store returns, and by counting rows over a separate SQLite
 * connection. Since a file backs the store, a test can also close and reopen it midway to see what
 * persists.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "server/sqlite_store.hpp"
#include "server/sweeper.hpp"

namespace vesk::server {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;  // a fixed instant, in milliseconds

// By default the secret can be opened from kNow and expires 60 seconds later, so tests that open
// it within a few milliseconds of kNow depend only on the view count and the burn flag.
StoredSecret secret(std::int64_t maxViews, bool burn = false, std::int64_t availableAt = kNow,
                    std::int64_t expiresAt = kNow + 60'000) {
  // Bytes that a text column would mangle: a NUL, high bytes.
  return StoredSecret{{0, 1, 0xff, 0x80, 0, 'x'}, availableAt, expiresAt, maxViews, burn};
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's files.
    // Clearing the folder first removes what an aborted run with the same id may have left.
    dir_ = std::filesystem::temp_directory_path() /
           ("vesk-store-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "secrets.db").string();
    reopen();
  }
  void TearDown() override {
    // Close the store before its folder is deleted.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  void reopen() {
    // Drop the old store first, so the file is opened afresh rather than beside a live store. The
    // function returns void because ASSERT_TRUE requires it.
    store_.reset();
    auto opened = SqliteStore::open(path_);
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
  }

  // An error is recorded as a test failure and then reported as gone, so a test that expects gone
  // still fails on an error.
  Opening::Kind openAt(std::string_view id, std::int64_t now) {
    auto opening = store_->open(id, now);
    EXPECT_TRUE(opening) << opening.error().message;
    return opening ? opening->kind : Opening::Kind::gone;
  }

  // Rows in the file, read through a connection of its own: what is gone
  // must be deleted, not merely hidden.
  std::int64_t rows() const {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM secrets", -1, &stmt, nullptr);
    // Stays -1 if the query yields no row, so a failed read can't pass for an empty table.
    std::int64_t count = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return count;
  }

  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<SqliteStore> store_;
};

TEST_F(StoreTest, DeliversTheBlobMaxViewsTimesThenDeletesIt) {
  const StoredSecret stored = secret(3);
  ASSERT_TRUE(store_->put("a", stored));
  for (int view = 1; view <= 3; ++view) {
    auto opening = store_->open("a", kNow + view);
    ASSERT_TRUE(opening);
    ASSERT_EQ(opening->kind, Opening::Kind::delivered) << "view " << view;
    EXPECT_EQ(opening->blob, stored.blob);
  }
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(openAt("a", kNow + 4), Opening::Kind::gone);
}

TEST_F(StoreTest, BurnDeletesAtTheFirstDelivery) {
  // Five views are allowed, so only the burn flag can explain the deletion after one.
  ASSERT_TRUE(store_->put("b", secret(5, true)));
  EXPECT_EQ(openAt("b", kNow), Opening::Kind::delivered);
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(openAt("b", kNow), Opening::Kind::gone);
}

TEST_F(StoreTest, UnknownIdIsGone) { EXPECT_EQ(openAt("never", kNow), Opening::Kind::gone); }

TEST_F(StoreTest, ExpiresAtItsExpiryTimeAndIsDeletedThen) {
  ASSERT_TRUE(store_->put("e", secret(5, false, kNow, kNow + 1000)));
  // The expiry time itself is already too late: 999 ms is delivered, 1000 ms is gone. Four of five
  // views remain, so the deletion comes from expiry, not from the count.
  EXPECT_EQ(openAt("e", kNow + 999), Opening::Kind::delivered);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(openAt("e", kNow + 1000), Opening::Kind::gone);
  EXPECT_EQ(rows(), 0);
}

TEST_F(StoreTest, NotYetCountsNoView) {
  // Availability includes its start: 499 ms is too early, 500 ms delivers. With a single view, an
  // early attempt that counted would make the later open fail.
  ASSERT_TRUE(store_->put("n", secret(1, false, kNow + 500)));
  auto early = store_->open("n", kNow + 499);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->kind, Opening::Kind::notYet);
  EXPECT_EQ(early->availableAt, kNow + 500);
  EXPECT_TRUE(early->blob.empty());
  // The only view is still there.
  EXPECT_EQ(openAt("n", kNow + 500), Opening::Kind::delivered);
  EXPECT_EQ(openAt("n", kNow + 501), Opening::Kind::gone);
}

TEST_F(StoreTest, SweepDeletesOnlyExpiredSecrets) {
  ASSERT_TRUE(store_->put("old", secret(1, false, kNow, kNow + 10)));
  ASSERT_TRUE(store_->put("edge", secret(1, false, kNow, kNow + 20)));
  ASSERT_TRUE(store_->put("new", secret(1, false, kNow, kNow + 21)));
  // Sweeping at +20 takes the secrets expiring at +10 and +20 and leaves +21, the same boundary
  // that opening uses.
  const auto swept = store_->sweep(kNow + 20);
  ASSERT_TRUE(swept);
  EXPECT_EQ(*swept, 2);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(openAt("new", kNow + 20), Opening::Kind::delivered);
}

TEST_F(StoreTest, SweeperThreadSweepsWithItsClock) {
  ASSERT_TRUE(store_->put("old", secret(1, false, kNow, kNow + 10)));
  {
    // The clock is fixed at the exact expiry time, so the first sweep can already delete the row.
    // The inner scope destroys the sweeper before the final count.
    Sweeper sweeper(*store_, std::chrono::milliseconds(5), [] { return kNow + 10; },
                    [](std::string_view message) { ADD_FAILURE() << message; });
    // Polls for up to 500 waits of 10 ms, about 5 seconds, so a slow machine has time while a fast
    // one finishes early.
    for (int tries = 0; tries < 500 && rows() != 0; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_EQ(rows(), 0);
}

TEST_F(StoreTest, ReopeningTheFileKeepsSecretsAndTheirViewCounts) {
  ASSERT_TRUE(store_->put("r", secret(2)));
  ASSERT_TRUE(store_->put("s", secret(1, true, kNow + 1000)));
  EXPECT_EQ(openAt("r", kNow), Opening::Kind::delivered);
  reopen();
  // One of two views was spent before reopening, so exactly one is left; a count that was lost
  // would allow a second delivery here.
  EXPECT_EQ(openAt("r", kNow), Opening::Kind::delivered);
  EXPECT_EQ(openAt("r", kNow), Opening::Kind::gone);
  EXPECT_EQ(openAt("s", kNow), Opening::Kind::notYet);
  EXPECT_EQ(openAt("s", kNow + 1000), Opening::Kind::delivered);
}

TEST_F(StoreTest, ATakenIdIsRefused) {
  ASSERT_TRUE(store_->put("t", secret(1)));
  EXPECT_FALSE(store_->put("t", secret(1)));
  EXPECT_EQ(rows(), 1);
}

TEST_F(StoreTest, ConcurrentOpensDeliverExactlyMaxViews) {
  ASSERT_TRUE(store_->put("c", secret(3)));
  std::atomic<int> delivered = 0;
  std::atomic<int> failed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 12; ++i) {
    // Twelve threads compete for three views through one store. Errors are counted apart from
    // gone, so a failed open can't pass as a proper refusal, and the atomics are compared only
    // after every thread has joined.
    threads.emplace_back([&] {
      auto opening = store_->open("c", kNow);
      if (!opening) ++failed;
      else if (opening->kind == Opening::Kind::delivered) ++delivered;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(delivered, 3);
  EXPECT_EQ(rows(), 0);
}

TEST(SqliteStoreOpen, FailsForAFolderThatDoesNotExist) {
  // SQLite can create a missing file but not its folder, so opening fails; the message must
  // include the path.
  const auto opened = SqliteStore::open("/nonexistent-vesk-folder/secrets.db");
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message.find("/nonexistent-vesk-folder/secrets.db"), std::string::npos)
      << opened.error().message;
}

}  // namespace
}  // namespace vesk::server
