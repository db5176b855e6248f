// The PostgreSQL store: the contract suite on it, then what only a shared
// database has to show (the schema made once by many instances, exact views
// across instances, the database's clock, the quota over every instance,
// recovery from cut connections).
//
// The database comes from VESK_TEST_POSTGRES_URI (scripts/test.sh starts a
// throw-away cluster and sets it). Without it these tests skip, except under
// CI=true, where they fail: CI must never pass without them. Each test
// works in a schema of its own, dropped at the end.
#include "server/store/postgres_store.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <latch>
#include <random>
#include <thread>
#include <vector>

#include "server/store/store_parts.hpp"
#include "tests/server/store/contract.hpp"

namespace vesk::server::testing {
namespace {

// The database's URI, or nothing: then the caller skips (or fails under CI).
std::optional<std::string> databaseUri() {
  const char* uri = std::getenv("VESK_TEST_POSTGRES_URI");
  if (uri != nullptr && *uri != '\0') return std::string(uri);
  const char* ci = std::getenv("CI");
  if (ci != nullptr && std::string_view(ci) == "true") {
    ADD_FAILURE() << "VESK_TEST_POSTGRES_URI is not set: under CI the PostgreSQL tests must run";
  }
  return std::nullopt;
}

#define REQUIRE_DATABASE(uri)                                                     \
  const auto uri = databaseUri();                                                 \
  if (!uri) GTEST_SKIP() << "VESK_TEST_POSTGRES_URI is not set (scripts/test.sh sets it)"

// A name nothing else uses, for a schema and the connections working in it.
std::string freshName() {
  static std::atomic<int> counter = 0;
  std::random_device random;
  return "vesk_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" +
         std::to_string(random() % 1'000'000);
}

// The URI with the connections named, so a test can find its own.
std::string namedUri(const std::string& uri, const std::string& name) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + "application_name=" + name;
}

// The test's own connection, apart from the store's.
class Direct {
 public:
  explicit Direct(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
    EXPECT_EQ(PQstatus(conn_), CONNECTION_OK) << PQerrorMessage(conn_);
    PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  }
  ~Direct() { PQfinish(conn_); }
  Direct(const Direct&) = delete;
  Direct& operator=(const Direct&) = delete;

  // Runs `sql` and returns the first value of its first row ("" if none).
  std::string value(const std::string& sql, const std::vector<std::string>& params = {}) {
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    PGresult* result = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                    nullptr, nullptr, 0);
    const ExecStatusType status = PQresultStatus(result);
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(conn_);
    std::string out = PQntuples(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return out;
  }
  std::int64_t number(const std::string& sql, const std::vector<std::string>& params = {}) {
    return std::strtoll(value(sql, params).c_str(), nullptr, 10);
  }

 private:
  PGconn* conn_;
};

// A schema of the test's own; dropped, with everything in it, at the end.
class Schema {
 public:
  explicit Schema(std::string uri) : uri_(std::move(uri)), name_(freshName()) {}
  ~Schema() {
    Direct direct(uri_);
    direct.value("DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
  }
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  const std::string& name() const { return name_; }
  // The URI, with connections named after the schema and working in it.
  std::string uri() const { return namedUri(uri_, name_) + "&options=-csearch_path%3D" + name_; }

  PostgresOptions options(const FakeClock* clock = nullptr) const {
    PostgresOptions options;
    options.leaseMillis = kLease;
    options.ticketMillis = kTicket;
    options.schema = name_;
    options.timeoutMillis = 10'000;
    if (clock != nullptr) options.clock = clock->function();
    return options;
  }

  std::unique_ptr<PostgresStore> make(PostgresOptions options) const {
    auto created = PostgresStore::create(namedUri(uri_, name_), std::move(options));
    EXPECT_TRUE(created) << created.error().message;
    return created ? std::move(*created) : nullptr;
  }

 private:
  std::string uri_;
  std::string name_;
};

class PostgresUnderTest final : public ClockedStoreUnderTest {
 public:
  PostgresUnderTest(const std::string& uri, const StoreLimits& limits)
      : schema_(uri), options_(schema_.options(&clock_)), direct_(schema_.uri()) {
    options_.maxClientStoredBytes = kClientShare;
    options_.maxStoredBytes = limits.maxStoredBytes;
    restart();
  }
  bool ready() const { return store_ != nullptr; }
  SecretStore& store() override { return *store_; }

  // Another instance on the same database, as after a restart.
  void restart() override {
    store_.reset();
    store_ = schema_.make(options_);
  }
  // The live rows: the ids, the pieces and the leases' keys.
  bool keeps(std::string_view marker) override {
    return direct_.number("SELECT (SELECT count(*) FROM vesk_secrets WHERE strpos(id, $1) > 0)"
                          " + (SELECT count(*) FROM vesk_chunks WHERE position(convert_to($1, 'UTF8') IN bytes) > 0)"
                          " + (SELECT count(*) FROM vesk_leases"
                          "     WHERE position(convert_to($1, 'UTF8') IN masked_key) > 0)",
                          {std::string(marker)}) > 0;
  }
  std::string disagreement() override {
    std::string found;
    const std::pair<const char*, const char*> checks[] = {
        {"pieces of no secret",
         "SELECT count(*) FROM vesk_chunks c WHERE NOT EXISTS (SELECT 1 FROM vesk_secrets s WHERE s.key = c.secret)"},
        {"leases in flight of no secret",
         "SELECT count(*) FROM vesk_leases l WHERE released_at IS NULL"
         " AND NOT EXISTS (SELECT 1 FROM vesk_secrets s WHERE s.key = l.secret)"},
        {"bytes counted but not stored",
         "SELECT (SELECT sum(stored_bytes) FROM vesk_totals) - (SELECT coalesce(sum(size), 0) FROM vesk_secrets)"},
    };
    for (const auto& [what, sql] : checks) {
      if (const std::int64_t n = direct_.number(sql); n != 0) found += std::to_string(n) + " " + what + "; ";
    }
    return found;
  }

 private:
  Schema schema_;
  PostgresOptions options_;
  std::unique_ptr<PostgresStore> store_;
  Direct direct_;
};

std::unique_ptr<StoreUnderTest> makePostgres(const StoreLimits& limits) {
  const auto uri = databaseUri();
  if (!uri) {
    [] { GTEST_SKIP() << "VESK_TEST_POSTGRES_URI is not set (scripts/test.sh sets it)"; }();
    return nullptr;
  }
  auto made = std::make_unique<PostgresUnderTest>(*uri, limits);
  if (!made->ready()) return nullptr;
  return made;
}

INSTANTIATE_TEST_SUITE_P(Postgres, StoreContract, ::testing::Values(Backend{"postgres", makePostgres}),
                         backendName);

LeasedView leaseOf(SecretStore& store, std::string_view id) {
  const auto opening = store.lease(id, freshTerms());
  EXPECT_TRUE(opening) << opening.error().message;
  EXPECT_TRUE(opening && opening->kind == Opening::Kind::leased) << id;
  return opening ? opening->view : LeasedView{};
}

bool released(SecretStore& store, const LeasedView& view) {
  const auto got = store.settle(view.id, view.ticketDigest);
  EXPECT_TRUE(got) << got.error().message;
  return got && got->kind == Release::Kind::released;
}

TEST(PostgresStore, InstancesStartingTogetherMakeTheSchemaOnce) {
  REQUIRE_DATABASE(uri);
  Schema schema(*uri);
  constexpr int kInstances = 6;
  std::vector<std::unique_ptr<PostgresStore>> stores(kInstances);
  std::latch start(kInstances);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      stores[static_cast<std::size_t>(i)] = schema.make(schema.options());
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& store : stores) ASSERT_NE(store, nullptr);
  ASSERT_TRUE(stores[0]->put("made-by-one", makeSecret(1)));
  EXPECT_EQ(leaseOf(*stores[kInstances - 1], "made-by-one").viewsLeft, 0);

  Direct direct(schema.uri());
  EXPECT_EQ(direct.value("SELECT string_agg(version::text, ',') FROM vesk_migrations"), "1,2,3,4,5,6,7");
  // A database that a newer server has upgraded is left alone.
  direct.value("INSERT INTO vesk_migrations (version) VALUES (99)");
  const auto refused = PostgresStore::create(*uri, schema.options());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreFault::internal);
  EXPECT_NE(refused.error().message.find("version 99 is newer"), std::string::npos) << refused.error().message;
}

TEST(PostgresStore, ViewsAreExactAcrossInstances) {
  REQUIRE_DATABASE(uri);
  Schema schema(*uri);
  constexpr int kInstances = 4;
  constexpr int kThreadsEach = 8;
  std::vector<std::unique_ptr<PostgresStore>> stores;
  for (int i = 0; i < kInstances; ++i) {
    PostgresOptions options = schema.options();
    options.poolSize = 3;  // fewer connections than threads: some wait for one
    stores.push_back(schema.make(options));
    ASSERT_NE(stores.back(), nullptr);
  }
  struct Case {
    const char* id;
    std::int64_t maxViews;
    bool burn;
    int views;
  };
  for (const Case& c : {Case{"five", 5, false, 5}, Case{"burn", 7, true, 1}}) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(stores[0]->put(c.id, makeSecret(c.maxViews, c.burn)));
    std::atomic<int> delivered = 0;
    std::atomic<int> failed = 0;
    std::latch start(kInstances * kThreadsEach);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstances * kThreadsEach; ++i) {
      threads.emplace_back([&, i] {
        // Each lease is released on another instance than the one that
        // handed it out; every second thread gives its first lease back.
        SecretStore& opener = *stores[static_cast<std::size_t>(i % kInstances)];
        SecretStore& releaser = *stores[static_cast<std::size_t>((i + 1) % kInstances)];
        start.arrive_and_wait();
        for (bool first = true;; first = false) {
          const auto opening = opener.lease(c.id, freshTerms());
          if (!opening) {
            ++failed;
            return;
          }
          if (opening->kind == Opening::Kind::gone) return;
          if (opening->kind == Opening::Kind::busy) {
            std::this_thread::yield();
            continue;
          }
          if (first && i % 2 == 0) {
            if (!releaser.giveBack(opening->view)) ++failed;
            continue;
          }
          const auto release = releaser.settle(c.id, opening->view.ticketDigest);
          if (!release || release->kind != Release::Kind::released) {
            ++failed;
            return;
          }
          ++delivered;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(delivered, c.views);
    EXPECT_EQ(stores[1]->state(c.id)->kind, SecretState::Kind::gone);
  }
  for (const auto& store : stores) EXPECT_LE(store->stats().connects, 3u);
}

TEST(PostgresStore, ReleasesQueuedTogetherShareATransactionAndKeepTheirOwnResults) {
  REQUIRE_DATABASE(uri);
  Schema schema(*uri);
  PostgresOptions options = schema.options();
  options.poolSize = 4;
  auto store = schema.make(options);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->put("held", makeSecret(2)));
  const LeasedView first = leaseOf(*store, "held");
  // Secrets whose ids sort otherwise than the order their releases queue in.
  constexpr int kOthers = 12;
  std::vector<LeasedView> views;
  for (int i = 0; i < kOthers; ++i) {
    const std::string id = std::string(1, static_cast<char>('z' - i)) + "-secret";
    ASSERT_TRUE(store->put(id, makeSecret(1)));
    views.push_back(leaseOf(*store, id));
  }

  // Another connection holds the first secret's row, so the release that
  // leads waits in its transaction and every other queues behind it.
  Direct other(schema.uri());
  other.value("BEGIN");
  other.value("SELECT 1 FROM vesk_secrets WHERE id = 'held' FOR UPDATE");
  std::thread leader([&] { EXPECT_TRUE(released(*store, first)); });
  Direct watcher(*uri);
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND wait_event_type = 'Lock'";
  for (int i = 0; i < 500 && watcher.number(waiting, {schema.name()}) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(watcher.number(waiting, {schema.name()}), 1);

  // Each of the others once; the last one twice (one lease, one count);
  // one ticket under another secret's id.
  struct Asked {
    std::string id;
    std::string digest;
    std::string key;  // expected; empty: unknown
  };
  std::vector<Asked> asked;
  for (const LeasedView& view : views) asked.push_back({view.id, view.ticketDigest, maskedFor(view.ticketDigest)});
  asked.push_back(asked.back());
  asked.push_back({"held", views.front().ticketDigest, ""});
  std::vector<Release> got(asked.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    threads.emplace_back([&, i] {
      auto release = store->settle(asked[i].id, asked[i].digest);
      if (release) got[i] = std::move(*release);
    });
  }
  for (int i = 0; i < 500 && store->stats().releasesQueued < asked.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const PostgresStats before = store->stats();
  ASSERT_EQ(before.releasesQueued, asked.size());
  other.value("COMMIT");
  leader.join();
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(store->stats().releaseBatches - before.releaseBatches, 2u);
  for (std::size_t i = 0; i < asked.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, asked[i].key.empty() ? Release::Kind::unknown : Release::Kind::released);
    EXPECT_EQ(got[i].maskedKey.text(), asked[i].key);
  }
  for (const LeasedView& view : views) EXPECT_EQ(store->state(view.id)->kind, SecretState::Kind::gone) << view.id;
  EXPECT_EQ(store->state("held")->viewsLeft, 1);
}

std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 15];
  }
  return hex;
}

constexpr const char* kDatabaseMillis = "SELECT floor(extract(epoch FROM clock_timestamp()) * 1000)";

// Waits until a connection of the schema's waits for a row lock.
void awaitLockWait(Direct& watcher, const Schema& schema) {
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND wait_event_type = 'Lock'";
  for (int i = 0; i < 500 && watcher.number(waiting, {schema.name()}) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(watcher.number(waiting, {schema.name()}), 1);
}

TEST(PostgresStore, AReleaseThatWaitedPastItsLeasesEndIsRefusedAndTheNewerLeaseStaysWhole) {
  REQUIRE_DATABASE(uri);
  Schema schema(*uri);
  PostgresOptions options = schema.options();  // the database's own clock
  options.leaseMillis = 300;
  auto store = schema.make(options);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->put("held", makeSecret(1)));
  const LeasedView late = leaseOf(*store, "held");

  // Another instance's connection holds the secret's row while the
  // release waits for it, until the lease has ended; then, on that
  // connection, a reader leases the view the ended lease left free.
  Direct other(schema.uri());
  other.value("BEGIN");
  other.value("SELECT 1 FROM vesk_secrets WHERE id = 'held' FOR UPDATE");
  std::optional<StoreResult<Release>> lateGot;
  std::thread releaser([&] { lateGot = store->settle(late.id, late.ticketDigest); });
  Direct watcher(*uri);
  awaitLockWait(watcher, schema);
  while (watcher.number(kDatabaseMillis) <= late.leaseUntil) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const LeaseTerms newer = freshTerms();
  EXPECT_EQ(other.number("SELECT o_kind FROM vesk_open('held', decode($1, 'hex'), decode($2, 'hex'), 60000,"
                         " floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint)",
                         {hexOf(leaseHandle("held", newer.ticketDigest)), hexOf(newer.maskedKey.text())}),
            1);
  other.value("COMMIT");
  releaser.join();

  ASSERT_TRUE(lateGot && *lateGot) << (lateGot ? lateGot->error().message : "no answer");
  EXPECT_EQ((*lateGot)->kind, Release::Kind::unknown);
  const auto newerGot = store->settle("held", newer.ticketDigest);
  ASSERT_TRUE(newerGot) << newerGot.error().message;
  EXPECT_EQ(newerGot->kind, Release::Kind::released);
  EXPECT_EQ(newerGot->maskedKey.text(), maskedFor(newer.ticketDigest));
}

TEST(PostgresStore, AContendedLockCostsOnlyItsOwnRelease) {
  REQUIRE_DATABASE(uri);
  Schema schema(*uri);
  PostgresOptions options = schema.options();
  options.timeoutMillis = 400;
  auto store = schema.make(options);
  ASSERT_NE(store, nullptr);
  std::vector<LeasedView> views;
  for (const char* id : {"a-free", "b-locked", "c-free"}) {
    ASSERT_TRUE(store->put(id, makeSecret(2)));
    views.push_back(leaseOf(*store, id));
  }
  Direct other(schema.uri());
  other.value("BEGIN");
  other.value("SELECT 1 FROM vesk_secrets WHERE id = 'b-locked' FOR UPDATE");

  // One batch of three: the locked secret's release is undone, the others
  // are released, and the statement ends within its deadline.
  Direct batch(schema.uri());
  batch.value("SET statement_timeout = 2000");
  batch.value("SET lock_timeout = 1500");
  std::string handles;
  for (const LeasedView& view : views) handles += hexOf(leaseHandle(view.id, view.ticketDigest));
  EXPECT_EQ(batch.value("SELECT string_agg(o_kind::text, ',') FROM vesk_release(decode($1, 'hex'), 60000, NULL)",
                        {handles}),
            "1,2,1");

  // Through the store: the waiting release fails as the database being
  // busy, and counts nothing; asked again once the lock is free, it is
  // released.
  const auto busy = store->settle(views[1].id, views[1].ticketDigest);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind, StoreFault::unavailable);
  other.value("COMMIT");
  EXPECT_EQ(store->state("b-locked")->viewsLeft, 2);
  EXPECT_TRUE(released(*store, views[1]));
  EXPECT_EQ(store->state("a-free")->viewsLeft, 1);
}

// Readers on three instances race for secrets with leases so short that
// many releases come at their lease's end, and are batched with others that
// wait. A release may be refused only when its lease had ended by the time
// it was answered; views released never pass the secret's.
TEST(PostgresStore, LateReleasesNeverTakeTheViewOfANewerLease) {
  REQUIRE_DATABASE(uri);
  Schema schema(*uri);
  constexpr int kInstances = 3;
  constexpr int kThreadsEach = 4;
  constexpr int kSecrets = 24;
  constexpr std::int64_t kShortLease = 40;
  std::vector<std::unique_ptr<PostgresStore>> stores;
  for (int i = 0; i < kInstances; ++i) {
    PostgresOptions options = schema.options();
    options.leaseMillis = kShortLease;
    options.poolSize = 2;
    stores.push_back(schema.make(options));
    ASSERT_NE(stores.back(), nullptr);
  }
  struct Case {
    const char* name;
    std::int64_t views;
  };
  for (const Case& c : {Case{"one view", 1}, Case{"three views", 3}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (int s = 0; s < kSecrets; ++s) {
      ids.push_back(std::string(c.name) + "-" + std::to_string(s));
      ASSERT_TRUE(stores[0]->put(ids.back(), makeSecret(c.views)));
    }
    std::vector<std::atomic<int>> delivered(kSecrets);
    std::atomic<int> wronglyRefused = 0;
    std::atomic<int> failed = 0;
    std::latch start(kInstances * kThreadsEach);
    std::vector<std::thread> threads;
    for (int t = 0; t < kInstances * kThreadsEach; ++t) {
      threads.emplace_back([&, t] {
        SecretStore& opener = *stores[static_cast<std::size_t>(t % kInstances)];
        SecretStore& releaser = *stores[static_cast<std::size_t>((t + 1) % kInstances)];
        Direct clock(schema.uri());
        std::mt19937 random(static_cast<std::uint32_t>(t));
        std::uniform_int_distribution<int> aim(-12, 2);
        start.arrive_and_wait();
        for (int s = 0; s < kSecrets; ++s) {
          const std::string& id = ids[static_cast<std::size_t>((s + t) % kSecrets)];
          for (;;) {
            const auto opening = opener.lease(id, freshTerms());
            if (!opening) {
              ++failed;
              return;
            }
            if (opening->kind == Opening::Kind::gone) break;
            if (opening->kind == Opening::Kind::busy) {
              std::this_thread::yield();
              continue;
            }
            // Aim the release at the lease's end, give or take a little:
            // on either side, the outcome must be a true one.
            const auto end = std::chrono::system_clock::time_point(std::chrono::milliseconds(opening->view.leaseUntil));
            std::this_thread::sleep_until(end + std::chrono::milliseconds(aim(random)));
            const auto release = releaser.settle(id, opening->view.ticketDigest);
            if (!release) {
              ++failed;
              return;
            }
            if (release->kind == Release::Kind::released) {
              ++delivered[static_cast<std::size_t>(&id - ids.data())];
            } else if (clock.number(kDatabaseMillis) < opening->view.leaseUntil) {
              ++wronglyRefused;
            }
          }
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wronglyRefused, 0);
    for (int s = 0; s < kSecrets; ++s) {
      EXPECT_EQ(delivered[static_cast<std::size_t>(s)], c.views) << ids[static_cast<std::size_t>(s)];
    }
  }
}

TEST(PostgresStore, TimesComeFromTheDatabasesClock) {
  REQUIRE_DATABASE(uri);
  Schema schema(*uri);
  auto store = schema.make(schema.options());  // no test clock
  ASSERT_NE(store, nullptr);
  Direct direct(schema.uri());
  const std::int64_t before = direct.number("SELECT floor(extract(epoch FROM clock_timestamp()) * 1000)");
  ASSERT_TRUE(store->put("later", makeSecret(1, false, 600, 3600)));
  ASSERT_TRUE(store->put("brief", makeSecret(2, false, 0, 1)));
  const std::int64_t after = direct.number("SELECT floor(extract(epoch FROM clock_timestamp()) * 1000)");

  const auto later = store->lease("later", freshTerms());
  ASSERT_TRUE(later);
  EXPECT_EQ(later->kind, Opening::Kind::notYet);
  EXPECT_GE(later->availableAt, before + 600'000);
  EXPECT_LE(later->availableAt, after + 600'000);
  const LeasedView brief = leaseOf(*store, "brief");
  EXPECT_GE(brief.expiresAt, before + 1'000);
  EXPECT_LE(brief.expiresAt, after + 1'000);
  const std::int64_t leasedBy = direct.number("SELECT floor(extract(epoch FROM clock_timestamp()) * 1000)");
  EXPECT_GE(brief.leaseUntil, before + kLease);
  EXPECT_LE(brief.leaseUntil, leasedBy + kLease);
  ASSERT_TRUE(released(*store, brief));
  // Expired on the database's clock a second later.
  while (direct.number("SELECT floor(extract(epoch FROM clock_timestamp()) * 1000)") <= brief.expiresAt + 1) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(store->lease("brief", freshTerms())->kind, Opening::Kind::gone);
  EXPECT_EQ(direct.number("SELECT count(*) FROM vesk_secrets WHERE id = 'brief'"), 0);
}

TEST(PostgresStore, AQuotaHoldsOverEveryInstance) {
  REQUIRE_DATABASE(uri);
  Schema schema(*uri);
  PostgresOptions options = schema.options();
  options.maxStoredBytes = 3 * kBlobChunkBytes;
  auto one = schema.make(options);
  auto other = schema.make(options);
  ASSERT_NE(one, nullptr);
  ASSERT_NE(other, nullptr);
  auto putSized = [&](PostgresStore& store, const char* id, std::size_t size) {
    return store.put(id, makeSecret(1, false, 0, 3600, size));
  };
  // What one instance stored counts on the other, and what one freed too.
  ASSERT_TRUE(putSized(*one, "a", 2 * kBlobChunkBytes));
  const auto over = putSized(*other, "b", kBlobChunkBytes + 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, StoreFault::full);
  ASSERT_TRUE(putSized(*other, "c", kBlobChunkBytes));
  EXPECT_FALSE(putSized(*one, "d", 1));
  ASSERT_TRUE(released(*other, leaseOf(*one, "a")));
  EXPECT_TRUE(putSized(*one, "b", kBlobChunkBytes + 1));
  EXPECT_FALSE(putSized(*other, "d", kBlobChunkBytes));
}

TEST(PostgresStore, PutsOfOneOwnerTakeTurnsAndNeverPassItsShare) {
  REQUIRE_DATABASE(uri);
  Schema schema(*uri);
  constexpr int kPuts = 6;
  PostgresOptions options = schema.options();
  options.maxClientStoredBytes = kClientShare;
  options.poolSize = kPuts;
  auto store = schema.make(options);
  ASSERT_NE(store, nullptr);
  // Another connection holds every row of the stored total, so a put that
  // has counted what its owner holds and stored its row waits there: puts
  // that did not take turns would all have found the share free.
  Direct other(schema.uri());
  other.value("BEGIN");
  other.value("SELECT count(*) FROM (SELECT 1 FROM vesk_totals FOR UPDATE) AS held");
  const std::string owner = ownerOf("racing client");
  constexpr std::size_t kSize = 400;  // two fit in the share, three do not
  std::atomic<int> stored = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kPuts; ++i) {
    threads.emplace_back([&, i] {
      const auto put = store->put("race-" + std::to_string(i), NewSecret{makeBlob(kSize), 0, 3600, 1, false, owner});
      if (put) {
        ++stored;
      } else if (put.error().kind == StoreFault::clientFull) {
        ++refused;
      } else {
        ADD_FAILURE() << put.error().message;
      }
    });
  }
  // Every put waits for a lock: the first for the total's row, the others
  // for their turn (or, without turns, all for the total's rows).
  Direct watcher(*uri);
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1 AND wait_event_type = 'Lock'";
  for (int i = 0; i < 500 && watcher.number(waiting, {schema.name()}) < kPuts; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::int64_t waited = watcher.number(waiting, {schema.name()});
  other.value("COMMIT");
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(waited, kPuts);
  EXPECT_EQ(stored, static_cast<int>(kClientShare / kSize));
  EXPECT_EQ(refused, kPuts - static_cast<int>(kClientShare / kSize));
}

TEST(PostgresStore, CutConnectionsAreMadeAfresh) {
  REQUIRE_DATABASE(uri);
  Schema schema(*uri);
  PostgresOptions options = schema.options();
  options.poolSize = 4;
  auto store = schema.make(options);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->put("kept", makeSecret(3)));
  // Several connections in the pool, then every one of them cut, as a
  // restart of the database cuts them.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)store->health(); });
  for (auto& thread : threads) thread.join();
  Direct direct(*uri);
  const std::string mine = "SELECT count(*) FROM pg_stat_activity WHERE application_name = $1";
  ASSERT_GE(direct.number(mine, {schema.name()}), 1);
  direct.value("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1",
               {schema.name()});
  for (int i = 0; i < 100 && direct.number(mine, {schema.name()}) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(direct.number(mine, {schema.name()}), 0);
  const std::uint64_t droppedBefore = store->stats().dropped;

  // The next calls find the cut connections, drop them and connect again.
  const auto opening = store->lease("kept", freshTerms());
  ASSERT_TRUE(opening) << opening.error().message;
  EXPECT_EQ(opening->kind, Opening::Kind::leased);
  EXPECT_TRUE(released(*store, opening->view));
  EXPECT_TRUE(store->giveBack(leaseOf(*store, "kept")));
  EXPECT_TRUE(store->health());
  EXPECT_GT(store->stats().dropped, droppedBefore);
}

TEST(PostgresStore, ADatabaseOutOfReachIsUnavailableWithinTheDeadline) {
  REQUIRE_DATABASE(uri);
  // A port that takes connections and never says a word.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(silent, 8), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  struct Case {
    const char* what;
    std::string uri;
  };
  const Case cases[] = {
      {"refused", "postgresql://vesk@127.0.0.1:1/vesk"},
      {"silent", "postgresql://vesk@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/vesk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PostgresOptions options;
    options.timeoutMillis = 2'000;
    const auto started = std::chrono::steady_clock::now();
    const auto created = PostgresStore::create(c.uri, options);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind, StoreFault::unavailable) << created.error().message;
    EXPECT_LT(took, std::chrono::seconds(4));
  }
  ::close(silent);
  // A row held locked by another connection past the deadline.
  Schema schema(*uri);
  PostgresOptions options = schema.options();
  options.timeoutMillis = 300;
  auto store = schema.make(options);
  ASSERT_NE(store, nullptr);
  ASSERT_TRUE(store->put("held", makeSecret(2)));
  Direct other(schema.uri());
  const LeasedView view = leaseOf(*store, "held");
  other.value("BEGIN");
  other.value("SELECT 1 FROM vesk_secrets WHERE id = 'held' FOR UPDATE");
  const auto blocked = store->lease("held", freshTerms());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, StoreFault::unavailable) << blocked.error().message;
  EXPECT_EQ(blocked.error().message.find("held"), std::string::npos) << blocked.error().message;
  const auto release = store->settle(view.id, view.ticketDigest);
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().kind, StoreFault::unavailable) << release.error().message;
  other.value("ROLLBACK");
  // Nothing was leased by the failed open nor counted by the failed
  // release, which can be asked again.
  EXPECT_EQ(leaseOf(*store, "held").viewsLeft, 1);
  EXPECT_TRUE(released(*store, view));
  EXPECT_EQ(store->state("held")->viewsLeft, 1);
}

TEST(PostgresStore, UrisAreReadWithoutShowingTheirPassword) {
  struct Case {
    std::string uri;
    std::string described;  // empty: refused
  };
  const Case cases[] = {
      {"postgresql://vesk:hunter2@db.example:6543/secrets", "database secrets on db.example:6543 as vesk"},
      {"postgres://app@10.0.0.7/vesk?sslmode=require", "database vesk on 10.0.0.7 as app"},
      {"postgresql:///vesk?host=/run/postgresql", "database vesk on /run/postgresql as the current user"},
      {"postgresql://vesk:hunter2@db.example:notaport/vesk", ""},
      {"postgresql://vesk:hunter2@db.example/vesk?hunter2=1", ""},
      {"postgresql://vesk:hunter2@db.example/vesk?sslmode=%zz", ""},
      {"mysql://vesk:hunter2@db.example/vesk", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const auto target = readPostgresUri(c.uri);
    if (c.described.empty()) {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().find("hunter2"), std::string::npos) << target.error();
    } else {
      ASSERT_TRUE(target) << target.error();
      EXPECT_EQ(describe(*target), c.described);
    }
  }
}

}  // namespace
}  // namespace vesk::server::testing
