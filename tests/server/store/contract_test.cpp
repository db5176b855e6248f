// The store contract: the same cases for every backend (see contract.hpp).
#include <algorithm>
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "tests/server/store/contract.hpp"

namespace vesk::server::testing {
namespace {

TEST_P(StoreContract, EachViewIsCountedThenTheSecretIsGone) {
  struct Case {
    std::int64_t maxViews;
    bool burn;
    std::int64_t views;
  };
  const Case cases[] = {{1, false, 1}, {3, false, 3}, {4, true, 1}};
  for (const Case& c : cases) {
    const std::string id = "views-" + std::to_string(c.maxViews) + (c.burn ? "-burn" : "");
    SCOPED_TRACE(id);
    const std::int64_t putAt = sut_->now();
    put(id, makeSecret(c.maxViews, c.burn, 0, 600));
    for (std::int64_t i = 0; i < c.views; ++i) {
      const LeasedView view = lease(id);
      EXPECT_EQ(view.viewsLeft, c.views - 1 - i);
      EXPECT_EQ(view.expiresAt, putAt + 600'000);
      settle(view, true);
    }
    EXPECT_TRUE(gone(id));
  }
  EXPECT_TRUE(gone("never-stored"));
}

TEST_P(StoreContract, ReadsEveryPieceOfTheBlob) {
  // One byte; exactly one piece; a one-byte last piece after full ones.
  for (const std::size_t size : {std::size_t{1}, kBlobChunkBytes, 2 * kBlobChunkBytes + 1}) {
    SCOPED_TRACE(size);
    const std::string id = "blob-" + std::to_string(size);
    const NewSecret secret{makeBlob(size, static_cast<std::uint8_t>(size)), 0, 60, 1, false};
    put(id, secret);
    const LeasedView view = lease(id);
    EXPECT_EQ(view.size, size);
    ASSERT_EQ(view.chunkCount, secret.blob.chunks.size());
    std::vector<std::uint8_t> piece{9, 9, 9};  // replaced, not appended to
    for (std::size_t i = 0; i < view.chunkCount; ++i) {
      const auto read = store().readChunk(view, i, piece);
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_TRUE(piece == secret.blob.chunks[i]) << "piece " << i;
    }
    EXPECT_FALSE(store().readChunk(view, view.chunkCount, piece));
    settle(view, true);
  }
}

TEST_P(StoreContract, UsageCountsWhatIsStored) {
  const auto usage = [&] {
    const auto got = store().usage();
    EXPECT_TRUE(got) << got.error().message;
    return got.value_or(Usage{});
  };
  const Usage before = usage();
  put("usage-a", NewSecret{makeBlob(100, 1), 0, 60, 1, false});
  put("usage-b", NewSecret{makeBlob(kBlobChunkBytes + 5, 2), 0, 60, 2, false});
  EXPECT_EQ(usage().secrets, before.secrets + 2);
  EXPECT_EQ(usage().bytes, before.bytes + 100 + kBlobChunkBytes + 5);
  settle(lease("usage-a"), true);
  EXPECT_EQ(usage().secrets, before.secrets + 1);
  EXPECT_EQ(usage().bytes, before.bytes + kBlobChunkBytes + 5);
}

TEST_P(StoreContract, NothingIsCountedBeforeTheAvailableTime) {
  const std::int64_t putAt = sut_->now();
  put("later", makeSecret(1, false, 10, 20));
  for (const std::int64_t step : {0, 9'999}) {
    sut_->advance(step);
    const Opening early = open("later");
    EXPECT_EQ(early.kind, Opening::Kind::notYet);
    EXPECT_EQ(early.availableAt, putAt + 10'000);
  }
  sut_->advance(1);
  settle(lease("later"), true);
  EXPECT_TRUE(gone("later"));
}

TEST_P(StoreContract, ExpiredSecretsAreGoneAndSweptWithTheirSize) {
  // More bytes than a backend may want to delete in one go.
  put("short", makeSecret(3, false, 0, 5, 100));
  put("short-big", makeSecret(3, false, 0, 5, 2 * kBlobChunkBytes + 1));
  put("short-last", makeSecret(3, false, 0, 5, 1));
  put("opened-late", makeSecret(3, false, 0, 5));
  put("long", makeSecret(3, false, 0, 6));
  sut_->advance(4'999);
  EXPECT_EQ(sweep().secrets, 0);
  sut_->advance(1);
  // An open finds it expired and deletes it there and then: the sweep does
  // not count it.
  EXPECT_TRUE(gone("opened-late"));
  const Swept swept = sweep();
  EXPECT_EQ(swept.secrets, 3);
  EXPECT_EQ(swept.bytes, 100 + 2 * kBlobChunkBytes + 1 + 1);
  EXPECT_TRUE(gone("short"));
  settle(lease("long"), true);
  EXPECT_EQ(sweep().secrets, 0);
}

TEST_P(StoreContract, AViewGivenBackCanBeOpenedAgain) {
  put("flaky", makeSecret(1));
  const LeasedView first = lease("flaky");
  EXPECT_EQ(first.viewsLeft, 0);
  // Leased out: no view is left to hand to anyone else meanwhile.
  EXPECT_TRUE(gone("flaky"));
  settle(first, false);
  settle(lease("flaky"), true);
  EXPECT_TRUE(gone("flaky"));
}

TEST_P(StoreContract, AnExpiredSecretKeepsItsBlobWhileALeaseRuns) {
  put("slow", makeSecret(2, false, 0, 10));
  const LeasedView view = lease("slow");
  sut_->advance(10'000);
  EXPECT_TRUE(gone("slow"));
  EXPECT_EQ(sweep().secrets, 0);
  std::vector<std::uint8_t> piece;
  EXPECT_TRUE(store().readChunk(view, 0, piece));
  sut_->advance(leaseMillis());
  const Swept swept = sweep();
  EXPECT_EQ(swept.secrets, 1);
  EXPECT_EQ(swept.bytes, view.size);
  EXPECT_FALSE(store().readChunk(view, 0, piece));
}

TEST_P(StoreContract, ALeaseThatRunsOutCountsAsDelivered) {
  // Never settled: the sweep ends the lease and deletes the used-up secret.
  put("crashed", makeSecret(1));
  lease("crashed");
  // Views left: the sweep ends the lease but keeps the secret; a give-back
  // that comes after the lease ran out adds no view.
  put("late", makeSecret(2));
  const LeasedView late = lease("late");
  // Not swept: settling after the lease ran out cannot give the view back.
  put("unswept", makeSecret(1));
  const LeasedView unswept = lease("unswept");

  sut_->advance(leaseMillis() - 1);
  EXPECT_EQ(sweep().secrets, 0);
  sut_->advance(1);
  settle(unswept, false);
  EXPECT_TRUE(gone("unswept"));
  const Swept swept = sweep();
  EXPECT_EQ(swept.secrets, 1);
  EXPECT_TRUE(gone("crashed"));

  settle(late, false);
  const LeasedView last = lease("late");
  EXPECT_EQ(last.viewsLeft, 0);
  EXPECT_TRUE(gone("late"));
  settle(last, true);
  EXPECT_TRUE(gone("late"));
}

TEST_P(StoreContract, SettlingAViewOfAGoneSecretDoesNothing) {
  put("brief", makeSecret(2, false, 0, 10));
  const LeasedView view = lease("brief");
  sut_->advance(std::max<std::int64_t>(10'000, leaseMillis()));
  EXPECT_EQ(sweep().secrets, 1);
  settle(view, false);
  settle(view, true);
  EXPECT_TRUE(gone("brief"));
  // A new secret under the same id is not touched by the old view.
  put("brief", makeSecret(1));
  settle(view, true);
  settle(lease("brief"), true);
}

TEST_P(StoreContract, ConcurrentOpensOfOneSecretLeaseExactlyItsViews) {
  constexpr int kThreads = 16;
  struct Case {
    const char* id;
    std::int64_t maxViews;
    bool burn;
    int views;
  };
  for (const Case& c : {Case{"three", 3, false, 3}, Case{"burn", 10, true, 1}}) {
    SCOPED_TRACE(c.id);
    put(c.id, makeSecret(c.maxViews, c.burn));
    std::atomic<int> leased = 0;
    std::atomic<int> failed = 0;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        const auto opening = store().open(c.id);
        if (!opening) {
          ++failed;
        } else if (opening->kind == Opening::Kind::leased) {
          ++leased;
          std::vector<std::uint8_t> piece;
          if (!store().readChunk(opening->view, 0, piece) ||
              !store().settle(opening->view, true)) {
            ++failed;
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(leased, c.views);
    EXPECT_TRUE(gone(c.id));
  }
}

TEST_P(StoreContract, FailuresAreTypedAndNameNoId) {
  const std::string id = "id-7f3a9c-taken";
  put(id, makeSecret(1));
  const auto again = store().put(id, makeSecret(2));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, StoreFault::conflict);
  EXPECT_EQ(again.error().message.find(id), std::string::npos) << again.error().message;
  EXPECT_EQ(lease(id).viewsLeft, 0);  // the first secret, untouched

  struct Case {
    const char* what;
    NewSecret secret;
  };
  NewSecret shortFirst = makeSecret(1, false, 0, 60, kBlobChunkBytes + 5);
  shortFirst.blob.chunks[0].pop_back();
  NewSecret emptyLast = makeSecret(1, false, 0, 60, kBlobChunkBytes);
  emptyLast.blob.chunks.emplace_back();
  const Case malformed[] = {
      {"no views", makeSecret(0)},
      {"available in the past", makeSecret(1, false, -1, 60)},
      {"expires when it opens", makeSecret(1, false, 60, 60)},
      {"empty blob", NewSecret{ChunkedBlob{}, 0, 60, 1, false}},
      {"short piece before the last", shortFirst},
      {"empty last piece", emptyLast},
  };
  for (const Case& c : malformed) {
    const auto stored = store().put("malformed", c.secret);
    ASSERT_FALSE(stored) << c.what;
    EXPECT_EQ(stored.error().kind, StoreFault::internal) << c.what;
    EXPECT_EQ(stored.error().message.rfind("put: ", 0), 0u) << stored.error().message;
  }
  EXPECT_TRUE(gone("malformed"));

  const auto healthy = store().health();
  EXPECT_TRUE(healthy) << healthy.error().message;
}

}  // namespace
}  // namespace vesk::server::testing
