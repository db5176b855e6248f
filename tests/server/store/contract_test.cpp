// The store contract: the same cases for every backend (see contract.hpp).
#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/server/store/contract.hpp"

namespace vesk::server::testing {
namespace {

TEST_P(StoreContract, EachViewIsCountedOnceWhenItsLeaseIsReleased) {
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
    LeasedView last;
    for (std::int64_t i = 0; i < c.views; ++i) {
      const LeasedView view = lease(id);
      EXPECT_EQ(view.viewsLeft, c.views - 1 - i);
      EXPECT_EQ(view.expiresAt, putAt + 600'000);
      EXPECT_EQ(view.leaseUntil, sut_->now() + kLease);
      // Leased, not counted.
      EXPECT_EQ(state(id).viewsLeft, c.views - i);
      for (int ask = 0; ask < 2; ++ask) {
        // Asking again (an answer lost) answers the same and counts nothing.
        const Release released = settle(view);
        EXPECT_EQ(released.kind, Release::Kind::released);
        EXPECT_EQ(released.maskedKey.text(), maskedFor(view.ticketDigest));
        EXPECT_EQ(released.viewsLeft, c.views - 1 - i);
        EXPECT_EQ(released.expiresAt, putAt + 600'000);
        EXPECT_EQ(released.again, ask == 1);
      }
      last = view;
    }
    EXPECT_EQ(state(id).kind, SecretState::Kind::gone);
    EXPECT_TRUE(gone(id));
    // The last release outlives its secret for the ticket time, and no more.
    sut_->advance(kTicket - 1);
    EXPECT_EQ(settle(last).kind, Release::Kind::released);
    sut_->advance(1);
    EXPECT_EQ(settle(last).kind, Release::Kind::unknown);
  }
  EXPECT_TRUE(gone("never-stored"));
}

TEST_P(StoreContract, AReleaseOfNoLeaseInFlightChangesNothing) {
  struct Case {
    const char* what;
    // Does what the case is about to a lease of `id`; says what to release.
    std::function<std::pair<std::string, std::string>(const std::string& id, const LeasedView& view)> prepare;
    bool stillInFlight = false;  // the lease itself, untouched
  };
  const Case cases[] = {
      {"another secret's id",
       [&](const std::string& id, const LeasedView& view) {
         put(id + "-other", makeSecret(1));
         return std::pair{id + "-other", view.ticketDigest};
       },
       true},
      {"an unknown ticket",
       [&](const std::string& id, const LeasedView&) { return std::pair{id, freshTerms().ticketDigest}; }, true},
      {"a ticket of another length",
       [&](const std::string& id, const LeasedView& view) { return std::pair{id, view.ticketDigest + "x"}; },
       true},
      {"given back",
       [&](const std::string& id, const LeasedView& view) {
         giveBack(view);
         giveBack(view);  // twice: nothing more happens
         return std::pair{id, view.ticketDigest};
       }},
      {"run out",
       [&](const std::string& id, const LeasedView& view) {
         sut_->advance(kLease);
         return std::pair{id, view.ticketDigest};
       }},
      {"run out and swept",
       [&](const std::string& id, const LeasedView& view) {
         sut_->advance(kLease);
         EXPECT_EQ(sweep().secrets, 0);
         return std::pair{id, view.ticketDigest};
       }},
      {"of a secret stored before under the same id",
       [&](const std::string& id, const LeasedView& view) {
         EXPECT_TRUE(store().remove(id).value_or(false));
         put(id, makeSecret(2));
         return std::pair{id, view.ticketDigest};
       }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "nothing-" + std::to_string(++round);
    put(id, makeSecret(2));
    const LeasedView view = lease(id);
    const auto [releasedId, digest] = c.prepare(id, view);
    EXPECT_EQ(settle(releasedId, digest).kind, Release::Kind::unknown);
    const SecretState after = state(id);
    EXPECT_EQ(after.viewsLeft, 2);
    EXPECT_EQ(after.leased, c.stillInFlight ? 1 : 0);
    if (c.stillInFlight) use(view);
    // The other secret was not touched either.
    if (releasedId != id) {
      EXPECT_EQ(state(releasedId).viewsLeft, 1);
    }
  }
}

TEST_P(StoreContract, ASecretIsBusyWhileEveryViewLeftIsLeased) {
  put("pair", makeSecret(2));
  const LeasedView first = lease("pair");
  sut_->advance(1'000);
  const LeasedView second = lease("pair");
  const Opening busy = tryLease("pair");
  EXPECT_EQ(busy.kind, Opening::Kind::busy);
  EXPECT_EQ(busy.busyUntil, first.leaseUntil);
  EXPECT_EQ(busy.busyFor, first.leaseUntil - sut_->now());

  // Free again once one is given back.
  giveBack(first);
  const LeasedView third = lease("pair");
  EXPECT_EQ(tryLease("pair").kind, Opening::Kind::busy);

  // A renewed lease runs on after the end it had; the other, leased at the
  // same time, runs out.
  sut_->advance(kLease - 1);
  ASSERT_TRUE(store().renew(third));
  sut_->advance(1);
  EXPECT_EQ(settle(second).kind, Release::Kind::unknown);
  const LeasedView fourth = lease("pair");
  EXPECT_EQ(tryLease("pair").kind, Opening::Kind::busy);
  use(third);
  use(fourth);
  EXPECT_EQ(state("pair").kind, SecretState::Kind::gone);

  // A burning secret has one lease in flight at most, whatever its views.
  put("burn", makeSecret(5, true));
  const LeasedView burning = lease("burn");
  EXPECT_EQ(burning.viewsLeft, 0);
  EXPECT_EQ(tryLease("burn").kind, Opening::Kind::busy);
  use(burning);
  EXPECT_TRUE(gone("burn"));
}

TEST_P(StoreContract, StateCountsNothingAndChangesNothing) {
  const std::int64_t putAt = sut_->now();
  struct Case {
    const char* id;
    std::function<void()> prepare;
    SecretState::Kind kind;
    std::int64_t viewsLeft;
    std::int64_t leased;
  };
  LeasedView busyLease;
  const Case cases[] = {
      {"fresh", [&] { put("fresh", makeSecret(3)); }, SecretState::Kind::ready, 3, 0},
      {"not-yet", [&] { put("not-yet", makeSecret(1, false, 10)); }, SecretState::Kind::notYet, 1, 0},
      {"leased",
       [&] {
         put("leased", makeSecret(2));
         lease("leased");
       },
       SecretState::Kind::ready, 2, 1},
      {"busy",
       [&] {
         put("busy", makeSecret(1));
         busyLease = lease("busy");
       },
       SecretState::Kind::busy, 1, 1},
      {"one-used",
       [&] {
         put("one-used", makeSecret(2));
         use(lease("one-used"));
       },
       SecretState::Kind::ready, 1, 0},
      {"used-up",
       [&] {
         put("used-up", makeSecret(1));
         use(lease("used-up"));
       },
       SecretState::Kind::gone, 0, 0},
      {"removed",
       [&] {
         put("removed", makeSecret(3));
         EXPECT_TRUE(store().remove("removed").value_or(false));
       },
       SecretState::Kind::gone, 0, 0},
      {"unknown", [] {}, SecretState::Kind::gone, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    c.prepare();
    const SecretState first = state(c.id);
    EXPECT_EQ(first.kind, c.kind);
    EXPECT_EQ(first.viewsLeft, c.viewsLeft);
    EXPECT_EQ(first.leased, c.leased);
    if (c.kind != SecretState::Kind::gone) {
      EXPECT_EQ(first.expiresAt, putAt + 3'600'000);
      EXPECT_EQ(first.availableAt, putAt + (c.kind == SecretState::Kind::notYet ? 10'000 : 0));
    }
    if (c.kind == SecretState::Kind::busy) {
      EXPECT_EQ(first.busyUntil, busyLease.leaseUntil);
      EXPECT_EQ(first.busyFor, busyLease.leaseUntil - sut_->now());
    }
    const SecretState again = state(c.id);
    EXPECT_EQ(again.kind, first.kind);
    EXPECT_EQ(again.viewsLeft, first.viewsLeft);
  }
  EXPECT_EQ(lease("fresh").viewsLeft, 2);

  // Expired: gone, though only an open or a sweep deletes it.
  put("expired", makeSecret(1, false, 0, 5));
  sut_->advance(5'000);
  const std::int64_t stored = store().usage().value_or(Usage{}).secrets;
  EXPECT_EQ(state("expired").kind, SecretState::Kind::gone);
  EXPECT_EQ(store().usage().value_or(Usage{}).secrets, stored);
}

TEST_P(StoreContract, RemoveDeletesASecretAndForgetsItsLeases) {
  put("doomed", makeSecret(3));
  const LeasedView view = lease("doomed");
  const auto removed = store().remove("doomed");
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_TRUE(*removed);
  EXPECT_EQ(state("doomed").kind, SecretState::Kind::gone);
  EXPECT_EQ(settle(view).kind, Release::Kind::unknown);
  std::vector<std::uint8_t> piece;
  EXPECT_FALSE(store().readChunk(view, 0, piece));

  // Nothing to delete: gone already, never stored, or expired.
  put("expired", makeSecret(1, false, 0, 5));
  sut_->advance(5'000);
  for (const char* id : {"doomed", "never-stored", "expired"}) {
    const auto again = store().remove(id);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_FALSE(*again) << id;
  }
  EXPECT_EQ(store().usage().value_or(Usage{1, 1}).secrets, 0);
}

TEST_P(StoreContract, ReadsEveryPieceOfTheBlob) {
  // One byte; exactly one piece; a one-byte last piece after full ones.
  for (const std::size_t size : {std::size_t{1}, kBlobChunkBytes, 2 * kBlobChunkBytes + 1}) {
    SCOPED_TRACE(size);
    const std::string id = "blob-" + std::to_string(size);
    const NewSecret secret{makeBlob(size, static_cast<std::uint8_t>(size)), 0, 60, 1, false, {}};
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
    use(view);
  }
}

// A small blob comes with its lease, as a later read would give it; a
// larger one, and an open that leases nothing, come without.
TEST_P(StoreContract, ASmallBlobIsReadWithItsLease) {
  constexpr std::uint64_t kUpTo = 1000;
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t readUpTo;
    bool read;
  } const cases[] = {
      {"small", 100, kUpTo, true},
      {"at the bound", kUpTo, kUpTo, true},
      {"past the bound", kUpTo + 1, kUpTo, false},
      {"a whole piece", kBlobChunkBytes, kBlobChunkBytes, true},
      {"past a piece, whatever asked", kBlobChunkBytes + 1, 2 * kBlobChunkBytes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("with-lease-") + std::to_string(c.size);
    const NewSecret secret{makeBlob(c.size, 7), 0, 60, 1, false, {}};
    put(id, secret);
    LeasedBlob blob;
    const auto opening = store().leaseAndRead(id, freshTerms(), c.readUpTo, blob);
    ASSERT_TRUE(opening) << opening.error().message;
    ASSERT_EQ(opening->kind, Opening::Kind::leased);
    EXPECT_EQ(blob.read, c.read);
    if (c.read) {
      ASSERT_TRUE(blob.got) << blob.got.error().message;
      EXPECT_TRUE(blob.bytes == secret.blob.chunks[0]);
    }
    // The lease is in flight like any other: the secret's one view is held.
    LeasedBlob again;
    const auto second = store().leaseAndRead(id, freshTerms(), c.readUpTo, again);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->kind, Opening::Kind::busy);
    EXPECT_FALSE(again.read);
    use(opening->view);
  }
  LeasedBlob none;
  const auto gone = store().leaseAndRead("never-stored", freshTerms(), kUpTo, none);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_EQ(gone->kind, Opening::Kind::gone);
  EXPECT_FALSE(none.read);
}

TEST_P(StoreContract, UsageCountsWhatIsStored) {
  const auto usage = [&] {
    const auto got = store().usage();
    EXPECT_TRUE(got) << got.error().message;
    return got.value_or(Usage{});
  };
  const Usage before = usage();
  put("usage-a", NewSecret{makeBlob(100, 1), 0, 60, 1, false, {}});
  put("usage-b", NewSecret{makeBlob(kBlobChunkBytes + 5, 2), 0, 60, 2, false, {}});
  EXPECT_EQ(usage().secrets, before.secrets + 2);
  EXPECT_EQ(usage().bytes, before.bytes + 100 + kBlobChunkBytes + 5);
  use(lease("usage-a"));
  EXPECT_EQ(usage().secrets, before.secrets + 1);
  EXPECT_EQ(usage().bytes, before.bytes + kBlobChunkBytes + 5);
}

TEST_P(StoreContract, AClientsSecretsHoldNoMoreThanItsShare) {
  const auto secret = [](std::size_t size, const std::string& owner, std::int64_t expiresIn = 3600) {
    return NewSecret{makeBlob(size), 0, expiresIn, 1, false, owner};
  };
  const auto refused = [&](std::string_view id, const NewSecret& made) {
    const auto stored = store().put(id, made);
    if (stored) return false;
    EXPECT_EQ(stored.error().kind, StoreFault::clientFull) << stored.error().message;
    EXPECT_EQ(stored.error().message.find(id), std::string::npos) << stored.error().message;
    return true;
  };
  struct Case {
    const char* what;
    // Frees `id`, a secret of one view that expires in 10 seconds.
    std::function<void(const std::string& id)> free;
  };
  const Case cases[] = {
      {"used-up",
       [&](const std::string& id) {
         const LeasedView view = lease(id);
         // A view on lease is still held.
         EXPECT_TRUE(refused(id + "-leased", secret(1, ownerOf("used-up"))));
         use(view);
       }},
      {"deleted", [&](const std::string& id) { EXPECT_TRUE(store().remove(id).value_or(false)); }},
      {"expired", [&](const std::string&) { sut_->advance(10'000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string client = c.what;
    const std::string owner = ownerOf(client);
    ASSERT_EQ(owner.size(), kOwnerBytes);
    put(client + "-first", secret(400, owner, 10));
    put(client + "-second", secret(kClientShare - 400, owner));
    EXPECT_TRUE(refused(client + "-over", secret(1, owner)));
    // Another client, and a secret of no owner, are served all the same.
    put(client + "-other", secret(kClientShare, ownerOf(client + " elsewhere")));
    put(client + "-nobody", secret(kClientShare, ""));
    c.free(client + "-first");
    put(client + "-again", secret(400, owner));
    EXPECT_TRUE(refused(client + "-over-again", secret(1, owner)));
  }
}

TEST_P(StoreContract, AQuotaBoundsTheStoredBytes) {
  constexpr std::uint64_t kQuota = 3 * kBlobChunkBytes;
  // Whether a put of `size` bytes fits; one that does not is refused as
  // over the quota, naming no id.
  const auto fits = [&](const std::string& id, std::size_t size, std::int64_t expiresIn = 3600) {
    const auto stored = store().put(id, makeSecret(1, false, 0, expiresIn, size));
    if (stored) return true;
    EXPECT_EQ(stored.error().kind, StoreFault::full) << stored.error().message;
    EXPECT_EQ(stored.error().message.find(id), std::string::npos) << stored.error().message;
    return false;
  };
  struct Case {
    const char* what;
    // Frees `id`, a secret of one view that expires in 10 seconds.
    std::function<void(const std::string& id)> free;
  };
  const Case cases[] = {
      {"used-up", [&](const std::string& id) { use(lease(id)); }},
      {"deleted", [&](const std::string& id) { EXPECT_TRUE(store().remove(id).value_or(false)); }},
      {"expired", [&](const std::string&) {
         sut_->advance(10'000);
         EXPECT_EQ(sweep().secrets, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(remake({kQuota}));
    const std::string first = std::string(c.what) + "-first";
    ASSERT_TRUE(fits(first, 2 * kBlobChunkBytes, 10));
    const auto over = store().put("over", makeSecret(1, false, 0, 3600, kBlobChunkBytes + 1));
    ASSERT_FALSE(over);
    EXPECT_NE(over.error().message.find("quota of 3145728 (2097152 stored)"), std::string::npos)
        << over.error().message;
    EXPECT_TRUE(fits("up-to-the-quota", kBlobChunkBytes));
    EXPECT_FALSE(fits("one-byte", 1));
    // Room comes back as a secret goes.
    c.free(first);
    EXPECT_TRUE(fits("again", 2 * kBlobChunkBytes - 1));
    EXPECT_FALSE(fits("two-bytes", 2));
    // The total outlives the process that counted it.
    sut_->restart();
    EXPECT_FALSE(fits("two-bytes", 2));
    EXPECT_TRUE(fits("last-byte", 1));
    EXPECT_EQ(sut_->disagreement(), "");
  }
}

TEST_P(StoreContract, DeletedSecretsAndForgottenKeysLeaveNoTrace) {
  // Every view released, and then the ticket time over.
  const auto useUp = [&](const LeasedView& view) {
    EXPECT_EQ(settle(view).kind, Release::Kind::released);
    for (;;) {
      const Opening opening = tryLease(view.id);
      if (opening.kind != Opening::Kind::leased) break;
      std::vector<std::uint8_t> piece;
      for (std::size_t i = 0; i < opening.view.chunkCount; ++i) EXPECT_TRUE(store().readChunk(opening.view, i, piece));
      use(opening.view);
    }
    sut_->advance(kTicket);
  };
  struct Case {
    const char* how;
    std::int64_t maxViews;
    bool burn;
    // Ends the secret, of which `view` is a lease, or only the lease.
    std::function<void(const LeasedView& view)> forget;
    bool secretStays = false;
  };
  const Case cases[] = {
      {"used up", 2, false, useUp},
      {"burned", 5, true, useUp},
      {"expired", 5, false, [&](const LeasedView&) { sut_->advance(3'600'000); }},
      {"lease ran out", 1, false, [&](const LeasedView&) { sut_->advance(kLease); }, true},
      {"given back", 1, false, [&](const LeasedView& view) { giveBack(view); }, true},
      {"removed", 3, false, [&](const LeasedView& view) { EXPECT_TRUE(store().remove(view.id).value_or(false)); }},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    // Markers found nowhere else: the id, a blob made of a phrase (over two
    // pieces), and a lease's masked key.
    const std::string id = "forget-me-id-" + std::to_string(++round) + "-q7Zx";
    const std::string phrase = "forget-me-blob-" + std::to_string(round) + "-";
    std::string key = "forget-me-key-" + std::to_string(round) + "-";
    key.resize(32, 'K');
    NewSecret secret = makeSecret(c.maxViews, c.burn, 0, 3600, 0);
    std::string text;
    while (text.size() < kBlobChunkBytes + 5000) text += phrase;
    for (std::size_t at = 0; at < text.size(); at += kBlobChunkBytes) {
      const auto piece = std::string_view(text).substr(at, kBlobChunkBytes);
      secret.blob.chunks.emplace_back(piece.begin(), piece.end());
    }
    put("bystander-" + std::to_string(round), makeSecret(1));
    put(id, secret);
    const auto opening = store().lease(id, LeaseTerms{freshTerms().ticketDigest, SecretBuffer(key)});
    ASSERT_TRUE(opening && opening->kind == Opening::Kind::leased);
    // A secret stored a while is where the store keeps it for good, not
    // only on its way there; the searches do find it.
    sut_->flush();
    for (const std::string& marker : {id, phrase, key}) ASSERT_TRUE(sut_->keeps(marker)) << marker;

    c.forget(opening->view);
    sweep();
    EXPECT_EQ(state(id).kind, c.secretStays ? SecretState::Kind::ready : SecretState::Kind::gone);
    EXPECT_EQ(sut_->keeps(id), c.secretStays);
    EXPECT_EQ(sut_->keeps(phrase), c.secretStays);
    EXPECT_FALSE(sut_->keeps(key));
    EXPECT_EQ(sut_->disagreement(), "");
  }
}

TEST_P(StoreContract, NothingIsLeasedBeforeTheAvailableTime) {
  const std::int64_t putAt = sut_->now();
  put("later", makeSecret(1, false, 10, 20));
  for (const std::int64_t step : {0, 9'999}) {
    sut_->advance(step);
    const Opening early = tryLease("later");
    EXPECT_EQ(early.kind, Opening::Kind::notYet);
    EXPECT_EQ(early.availableAt, putAt + 10'000);
  }
  sut_->advance(1);
  use(lease("later"));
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
  use(lease("long"));
  EXPECT_EQ(sweep().secrets, 0);
}

TEST_P(StoreContract, AnExpiredSecretKeepsItsBlobWhileALeaseRuns) {
  // One lease is released after the expiry, while it runs; the other runs
  // out.
  put("slow", makeSecret(2, false, 0, 10));
  put("slower", makeSecret(2, false, 0, 10));
  const LeasedView slow = lease("slow");
  const LeasedView slower = lease("slower");
  sut_->advance(10'000);
  EXPECT_TRUE(gone("slow"));
  EXPECT_EQ(sweep().secrets, 0);
  std::vector<std::uint8_t> piece;
  EXPECT_TRUE(store().readChunk(slower, 0, piece));
  use(slow);
  const Swept afterRelease = sweep();
  EXPECT_EQ(afterRelease.secrets, 1);
  EXPECT_EQ(afterRelease.bytes, slow.size);

  sut_->advance(kLease - 10'000 - 1);
  EXPECT_EQ(sweep().secrets, 0);
  EXPECT_TRUE(store().readChunk(slower, 0, piece));
  sut_->advance(1);
  EXPECT_EQ(sweep().secrets, 1);
  EXPECT_FALSE(store().readChunk(slower, 0, piece));
}

TEST_P(StoreContract, ALeaseThatRunsOutIsForgotten) {
  put("crashed", makeSecret(1));
  const LeasedView never = lease("crashed");
  sut_->advance(kLease - 1);
  EXPECT_EQ(tryLease("crashed").kind, Opening::Kind::busy);
  EXPECT_EQ(sweep().secrets, 0);
  sut_->advance(1);
  // The view was never counted: the secret stays, free for another open.
  EXPECT_EQ(sweep().secrets, 0);
  EXPECT_EQ(state("crashed").kind, SecretState::Kind::ready);
  EXPECT_EQ(settle(never).kind, Release::Kind::unknown);
  const LeasedView next = lease("crashed");
  EXPECT_EQ(next.viewsLeft, 0);
  use(next);
  EXPECT_TRUE(gone("crashed"));
}

TEST_P(StoreContract, AnOpenForgetsTheLeasesOfItsSecretThatRanOut) {
  // Opens whose key is never asked for: once their leases run out, the next
  // open of the secret forgets them (their keys with them), no sweep needed.
  put("flooded", makeSecret(3));
  std::vector<std::string> keys;
  for (int i = 0; i < 3; ++i) {
    std::string key = "ran-out-key-" + std::to_string(i) + "-";
    key.resize(32, 'R');
    const auto opening = store().lease("flooded", LeaseTerms{freshTerms().ticketDigest, SecretBuffer(key)});
    ASSERT_TRUE(opening && opening->kind == Opening::Kind::leased);
    keys.push_back(key);
  }
  EXPECT_EQ(tryLease("flooded").kind, Opening::Kind::busy);
  sut_->flush();
  for (const std::string& key : keys) ASSERT_TRUE(sut_->keeps(key)) << key;

  sut_->advance(kLease);
  const LeasedView next = lease("flooded");
  EXPECT_EQ(next.viewsLeft, 2);
  sut_->flush();
  for (const std::string& key : keys) EXPECT_FALSE(sut_->keeps(key)) << key;
  // The lease just taken is the one in flight: two views are still free.
  EXPECT_EQ(lease("flooded").viewsLeft, 2);
  EXPECT_EQ(state("flooded").leased, 2);
  EXPECT_EQ(sut_->disagreement(), "");
}

TEST_P(StoreContract, RacingOpensAndReleasesHandOutExactlyTheViews) {
  constexpr int kThreads = 16;
  for (const std::int64_t views : {1, 3}) {
    SCOPED_TRACE(views);
    const std::string id = "race-" + std::to_string(views);
    put(id, makeSecret(views));
    std::mutex mutex;
    std::set<std::string> keys;  // the masked keys released
    std::atomic<int> failed = 0;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        // Until the secret is gone; a thread of every second gives its
        // first lease back.
        for (bool first = true;; first = false) {
          const auto opening = store().lease(id, freshTerms());
          if (!opening) {
            ++failed;
            return;
          }
          if (opening->kind == Opening::Kind::gone) return;
          if (opening->kind == Opening::Kind::busy) {
            std::this_thread::yield();
            continue;
          }
          std::vector<std::uint8_t> piece;
          if (opening->kind != Opening::Kind::leased || !store().readChunk(opening->view, 0, piece)) {
            ++failed;
            return;
          }
          if (first && i % 2 == 0) {
            if (!store().giveBack(opening->view)) ++failed;
            continue;
          }
          const auto released = store().settle(id, opening->view.ticketDigest);
          if (!released || released->kind != Release::Kind::released) {
            ++failed;
            return;
          }
          std::lock_guard lock(mutex);
          keys.insert(std::string(released->maskedKey.text()));
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(keys.size(), static_cast<std::size_t>(views));
    EXPECT_TRUE(gone(id));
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
      {"empty blob", NewSecret{ChunkedBlob{}, 0, 60, 1, false, {}}},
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

  // A ticket digest of another length leases nothing.
  put("short-ticket", makeSecret(1));
  const auto opened = store().lease("short-ticket", LeaseTerms{"short", SecretBuffer(std::string_view("key"))});
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, StoreFault::internal);
  EXPECT_EQ(state("short-ticket").leased, 0);

  const auto healthy = store().health();
  EXPECT_TRUE(healthy) << healthy.error().message;
}

}  // namespace
}  // namespace vesk::server::testing
