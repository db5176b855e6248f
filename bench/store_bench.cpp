// Throughput of a store from 32 threads, against the disk's own sync rate
// measured in the same folder in the same run: durable puts per second;
// views per second (open, read every piece, release); leases per second
// (opens alone, of secrets with views to spare); and durable releases per
// second of the leases that phase handed out. Each is also given as a ratio
// of the syncs per second. A shared disk's sync rate wanders, so it is
// measured before and after each phase and the phase is set against the
// mean of the two.
//
//   vesk_store_bench [FOLDER] [SECONDS] [BLOB_BYTES]
//
// FOLDER (default: the current one) gets a scratch folder, removed at the
// end, for the SQLite file and the sync probe. With VESK_BENCH_POSTGRES_URI
// set, the PostgreSQL store at that URI is measured instead, in a schema of
// its own that is dropped at the end; FOLDER should then lie on the
// database's disk.
#include <fcntl.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/store/postgres_store.hpp"
#include "server/store/sqlite_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vesk::server;

constexpr int kThreads = 32;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// 4 KiB written and synced, over and over, for `seconds`: the most separate
// durable commits the disk can take.
double syncsPerSecond(const std::filesystem::path& folder, double seconds) {
  const std::string file = (folder / "sync-probe").string();
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::vector<char> page(4096, 'x');
  long syncs = 0;
  const auto start = Clock::now();
  while (secondsSince(start) < seconds) {
    if (::pwrite(fd, page.data(), page.size(), 0) != static_cast<ssize_t>(page.size())) break;
    if (::fdatasync(fd) != 0) break;
    ++syncs;
  }
  const double elapsed = secondsSince(start);
  ::close(fd);
  ::unlink(file.c_str());
  return static_cast<double>(syncs) / elapsed;
}

// Runs `work(thread, i)` from kThreads threads until `seconds` have passed
// or `work` says there is no more; returns the calls that succeeded per
// second, or a negative number when one failed.
template <class Work>
double perSecond(double seconds, Work work) {
  std::atomic<long> done = 0;
  std::atomic<bool> failed = false;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (long i = 0; secondsSince(start) < seconds && !failed; ++i) {
        const int outcome = work(t, i);  // 1 done, 0 nothing left, -1 failed
        if (outcome < 0) failed = true;
        if (outcome <= 0) return;
        ++done;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  if (failed) return -1;
  return static_cast<double>(done) / secondsSince(start);
}

// Terms no other lease of the run has: the thread and the lease's number.
LeaseTerms termsOf(int thread, long i) {
  LeaseTerms terms{std::string(32, '\0'), vesk::SecretBuffer(std::string(32, 'k'))};
  const std::string tag = std::to_string(thread) + "/" + std::to_string(i);
  terms.ticketDigest.replace(0, tag.size(), tag);
  return terms;
}

// The store under measure, and how many operations and commits its
// counters have seen (0 when it does not count them).
struct Measured {
  std::unique_ptr<SecretStore> store;
  std::function<std::pair<std::uint64_t, std::uint64_t>()> counts;
  std::function<void()> cleanUp = [] {};
};

Measured makeStore(const std::filesystem::path& folder) {
  Measured measured;
  const char* uri = std::getenv("VESK_BENCH_POSTGRES_URI");
  if (uri == nullptr || *uri == '\0') {
    SqliteOptions options;
    options.leaseMillis = 600'000;  // the leases of one phase are released in the next
    auto created = SqliteStore::create((folder / "bench.db").string(), options);
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().message.c_str());
      return measured;
    }
    SqliteStore* store = created->get();
    measured.counts = [store] {
      const SqliteStats stats = store->stats();
      return std::pair{stats.writes, stats.commits};
    };
    measured.store = std::move(*created);
    return measured;
  }
  PostgresOptions options;
  options.leaseMillis = 600'000;
  options.poolSize = kThreads + 2;
  options.timeoutMillis = 30'000;
  options.schema = "vesk_bench_" + std::to_string(::getpid());
  auto created = PostgresStore::create(uri, options);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().message.c_str());
    return measured;
  }
  PostgresStore* store = created->get();
  // Only releases share transactions.
  measured.counts = [store] {
    const PostgresStats stats = store->stats();
    return std::pair{stats.releases, stats.releaseBatches};
  };
  measured.store = std::move(*created);
  measured.cleanUp = [uri = std::string(uri), schema = options.schema] {
    PGconn* conn = PQconnectdb(uri.c_str());
    PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
    PQclear(PQexec(conn, ("DROP SCHEMA IF EXISTS " + schema + " CASCADE").c_str()));
    PQfinish(conn);
  };
  return measured;
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path base = argc > 1 ? argv[1] : ".";
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  const std::size_t blobBytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1024;
  if (seconds <= 0 || blobBytes == 0) {
    std::fprintf(stderr, "usage: vesk_store_bench [FOLDER] [SECONDS] [BLOB_BYTES]\n");
    return 2;
  }
  std::string pattern = (base / "vesk-store-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path folder = pattern;
  int status = 0;
  {
    const double syncsBefore = syncsPerSecond(folder, 1.0);
    Measured measured = makeStore(folder);
    if (!measured.store) {
      std::filesystem::remove_all(folder);
      return 1;
    }
    SecretStore& store = *measured.store;

    NewSecret secret;
    for (std::size_t at = 0; at < blobBytes; at += kBlobChunkBytes) {
      secret.blob.chunks.emplace_back(std::min(kBlobChunkBytes, blobBytes - at), std::uint8_t{0x5a});
    }
    secret.expiresIn = 3600;
    secret.maxViews = 1;

    auto idOf = [](int thread, long i) { return "bench-" + std::to_string(thread) + "-" + std::to_string(i); };
    std::vector<double> syncs = {syncsBefore};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> counts = {measured.counts()};
    auto endPhase = [&] {
      counts.push_back(measured.counts());
      syncs.push_back(syncsPerSecond(folder, 1.0));
    };

    std::vector<std::atomic<long>> stored(kThreads);
    const double puts = perSecond(seconds, [&](int t, long i) {
      if (!store.put(idOf(t, i), secret)) return -1;
      stored[static_cast<std::size_t>(t)] = i + 1;
      return 1;
    });
    endPhase();

    // Each thread views the secrets it stored, each to its last view.
    const double views = perSecond(seconds, [&](int t, long i) {
      if (i >= stored[static_cast<std::size_t>(t)]) return 0;
      const auto opening = store.lease(idOf(t, i), termsOf(t, i));
      if (!opening || opening->kind != Opening::Kind::leased) return -1;
      std::vector<std::uint8_t> piece;
      for (std::size_t c = 0; c < opening->view.chunkCount; ++c) {
        if (!store.readChunk(opening->view, c, piece)) return -1;
      }
      const auto released = store.settle(opening->view.id, opening->view.ticketDigest);
      return released && released->kind == Release::Kind::released ? 1 : -1;
    });
    endPhase();

    // Each thread leases views of a secret of its own, then releases them.
    NewSecret many = secret;
    many.maxViews = std::int64_t{1} << 40;
    for (int t = 0; t < kThreads; ++t) {
      if (!store.put("many-" + std::to_string(t), many)) status = 1;
    }
    std::vector<std::vector<std::string>> held(kThreads);
    const double leases = perSecond(seconds, [&](int t, long i) {
      const auto opening = store.lease("many-" + std::to_string(t), termsOf(t, -1 - i));
      if (!opening || opening->kind != Opening::Kind::leased) return -1;
      held[static_cast<std::size_t>(t)].push_back(opening->view.ticketDigest);
      return 1;
    });
    endPhase();
    const double releases = perSecond(seconds, [&](int t, long i) {
      const auto& mine = held[static_cast<std::size_t>(t)];
      if (static_cast<std::size_t>(i) >= mine.size()) return 0;
      const auto released = store.settle("many-" + std::to_string(t), mine[static_cast<std::size_t>(i)]);
      return released && released->kind == Release::Kind::released ? 1 : -1;
    });
    endPhase();

    if (status != 0 || puts < 0 || views < 0 || leases < 0 || releases < 0) {
      std::fprintf(stderr, "a store call failed\n");
      status = 1;
    } else {
      std::printf("%s store; blob %zu bytes, %d threads, %.1f s per phase\n",
                  std::getenv("VESK_BENCH_POSTGRES_URI") != nullptr ? "PostgreSQL" : "SQLite", blobBytes, kThreads,
                  seconds);
      std::printf("disk syncs/s (4 KiB + fdatasync) around the phases:");
      for (const double rate : syncs) std::printf(" %.0f", rate);
      std::printf("\n");
      auto line = [&](const char* what, double rate, std::size_t phase, const char* note) {
        const auto& [fromOps, fromCommits] = counts[phase];
        const auto& [toOps, toCommits] = counts[phase + 1];
        std::printf("%-10s %7.0f  ratio to syncs %5.2f", what, rate, rate / ((syncs[phase] + syncs[phase + 1]) / 2));
        if (toCommits > fromCommits) {
          std::printf("  (%.1f per commit)",
                      static_cast<double>(toOps - fromOps) / static_cast<double>(toCommits - fromCommits));
        }
        std::printf("%s\n", note);
      };
      line("puts/s:", puts, 0, "");
      line("views/s:", views, 1, "  open+read+release");
      line("leases/s:", leases, 2, "  open alone");
      line("releases/s:", releases, 3, "  durable");
    }
    measured.store.reset();
    measured.cleanUp();
  }
  std::filesystem::remove_all(folder);
  return status;
}
