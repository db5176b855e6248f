// What every store must do, whatever keeps its data. A backend joins the
// contract suite by instantiating it with a factory:
//
//   INSTANTIATE_TEST_SUITE_P(Name, StoreContract, ::testing::Values(Backend{...}),
//                            backendName);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "server/store/store.hpp"

namespace vesk::server::testing {

// A fresh, empty store whose clock only the test moves, and what the suite
// needs to see of where it keeps its data. A factory whose backend cannot be
// reached here may skip the test (GTEST_SKIP) instead of making one.
class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  virtual SecretStore& store() = 0;
  // The time on the store's clock, in milliseconds since the Unix epoch.
  virtual std::int64_t now() const = 0;
  // Moves the store's clock forward.
  virtual void advance(std::int64_t millis) = 0;
  // Closes the store and makes it again on the same data, clock and limits,
  // as the server's next start finds them.
  virtual void restart() = 0;
  // Puts what the store has written where it keeps it for good, so that
  // deleting it must wipe it there (SQLite folds its log into the file).
  virtual void flush() {}
  // Whether anything the store keeps (its files, its rows) still holds
  // `marker`.
  virtual bool keeps(std::string_view marker) = 0;
  // Where the store's own records disagree (pieces or leases in flight of
  // a secret that is gone, a stored total other than the sizes stored);
  // empty when they agree.
  virtual std::string disagreement() = 0;
};

inline constexpr std::int64_t kStart = 1'800'000'000'000;  // a fixed instant, in milliseconds
inline constexpr std::int64_t kLease = 60'000;
inline constexpr std::int64_t kTicket = 180'000;
// What one owner's secrets may hold at once in every store the suite makes.
inline constexpr std::uint64_t kClientShare = 1000;

// A clock that moves only when the test moves it, shared by every store the
// test makes.
struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> now = std::make_shared<std::atomic<std::int64_t>>(kStart);
  std::function<std::int64_t()> function() const {
    return [now = now] { return now->load(); };
  }
};

// A store under test on a FakeClock: the backend makes the store and hands
// the clock's function to it.
class ClockedStoreUnderTest : public StoreUnderTest {
 public:
  std::int64_t now() const override { return clock_.now->load(); }
  void advance(std::int64_t millis) override { *clock_.now += millis; }

 protected:
  FakeClock clock_;
};

// What a store under test is made with besides the suite's fixed terms.
struct StoreLimits {
  std::uint64_t maxStoredBytes = 0;  // 0: no quota
};

// Every store the factory makes leases for kLease, answers a released key
// again for kTicket and holds each owner to kClientShare.
struct Backend {
  std::string name;
  std::function<std::unique_ptr<StoreUnderTest>(const StoreLimits&)> make;
};

inline void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

inline std::string backendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param.name;
}

// A blob of `size` bytes in pieces as the store takes them, with bytes that
// differ from piece to piece and from blob to blob (`seed`).
inline ChunkedBlob makeBlob(std::size_t size, std::uint8_t seed = 1) {
  ChunkedBlob blob;
  for (std::size_t offset = 0; offset < size; offset += kBlobChunkBytes) {
    auto& chunk = blob.chunks.emplace_back(std::min(kBlobChunkBytes, size - offset));
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      chunk[i] = static_cast<std::uint8_t>((offset + i) * 31 / 7 + seed);
    }
  }
  return blob;
}

// The masked key the suite hands over with a ticket digest: its bytes
// turned around, so that a release can be checked against the digest alone.
inline std::string maskedFor(std::string_view ticketDigest) { return {ticketDigest.rbegin(), ticketDigest.rend()}; }

// Terms no other open of the test process uses.
inline LeaseTerms freshTerms() {
  static std::atomic<std::uint64_t> counter = 0;
  std::string digest = "ticket-" + std::to_string(++counter);
  digest.resize(32, '.');
  return {digest, SecretBuffer(maskedFor(digest))};
}

inline NewSecret makeSecret(std::int64_t maxViews, bool burn = false, std::int64_t availableIn = 0,
                            std::int64_t expiresIn = 3600, std::size_t size = 100) {
  return NewSecret{makeBlob(size), availableIn, expiresIn, maxViews, burn, {}};
}

// The suite's fixture: a fresh store for each case, and the calls the cases
// make, each checked for success.
class StoreContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { remake({}); }

  // Replaces the store under test with a fresh one.
  void remake(const StoreLimits& limits) {
    sut_ = GetParam().make(limits);
    if (IsSkipped()) return;
    ASSERT_NE(sut_, nullptr);
  }

  SecretStore& store() { return sut_->store(); }

  void put(std::string_view id, const NewSecret& secret) {
    const auto stored = store().put(id, secret);
    ASSERT_TRUE(stored) << stored.error().message;
  }

  Opening tryLease(std::string_view id) {
    auto opening = store().lease(id, freshTerms());
    EXPECT_TRUE(opening) << opening.error().message;
    return opening ? *opening : Opening{};
  }

  // Leases a view of a secret expected to have one for us.
  LeasedView lease(std::string_view id) {
    const Opening opening = tryLease(id);
    EXPECT_EQ(opening.kind, Opening::Kind::leased) << id;
    return opening.view;
  }

  Release settle(std::string_view id, std::string_view ticketDigest) {
    auto released = store().settle(id, ticketDigest);
    EXPECT_TRUE(released) << released.error().message;
    return released ? std::move(*released) : Release{};
  }
  Release settle(const LeasedView& view) { return settle(view.id, view.ticketDigest); }

  // Releases a lease expected to be in flight; checks the key it answers.
  void use(const LeasedView& view) {
    const Release released = settle(view);
    EXPECT_EQ(released.kind, Release::Kind::released) << view.id;
    EXPECT_EQ(released.maskedKey.text(), maskedFor(view.ticketDigest)) << view.id;
  }

  void giveBack(const LeasedView& view) {
    const auto given = store().giveBack(view);
    EXPECT_TRUE(given) << given.error().message;
  }

  SecretState state(std::string_view id) {
    const auto got = store().state(id);
    EXPECT_TRUE(got) << got.error().message;
    return got ? *got : SecretState{};
  }

  Swept sweep() {
    const auto swept = store().sweep();
    EXPECT_TRUE(swept) << swept.error().message;
    return swept ? *swept : Swept{-1, 0};
  }

  // Whether an open finds the secret gone; a lease it gets is given back.
  bool gone(std::string_view id) {
    const Opening opening = tryLease(id);
    if (opening.kind == Opening::Kind::leased) giveBack(opening.view);
    return opening.kind == Opening::Kind::gone;
  }

  std::unique_ptr<StoreUnderTest> sut_;
};

}  // namespace vesk::server::testing
