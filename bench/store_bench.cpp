// Throughput of the SQLite store from 16 threads, against the disk's own
// sync rate measured in the same folder in the same run: durable puts per
// second, and views per second (open, read every piece, settle), each as a
// ratio of the syncs per second. A shared disk's sync rate wanders, so it is
// measured before and after each phase and the phase is set against the
// mean of the two.
//
//   vesk_store_bench [FOLDER] [SECONDS] [BLOB_BYTES]
//
// FOLDER (default: the current one) gets a scratch folder, removed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "server/store/sqlite_store.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::server::SqliteStore;

constexpr int kThreads = 16;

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

    auto created = SqliteStore::create((folder / "bench.db").string());
    if (!created) {
      std::fprintf(stderr, "%s\n", created.error().message.c_str());
      std::filesystem::remove_all(folder);
      return 1;
    }
    SqliteStore& store = **created;

    vesk::server::NewSecret secret;
    for (std::size_t at = 0; at < blobBytes; at += vesk::server::kBlobChunkBytes) {
      secret.blob.chunks.emplace_back(std::min(vesk::server::kBlobChunkBytes, blobBytes - at),
                                      std::uint8_t{0x5a});
    }
    secret.expiresIn = 3600;
    secret.maxViews = 1;

    auto idOf = [](int thread, long i) {
      return "bench-" + std::to_string(thread) + "-" + std::to_string(i);
    };
    std::vector<std::atomic<long>> stored(kThreads);
    const auto before = store.stats();
    const double puts = perSecond(seconds, [&](int t, long i) {
      if (!store.put(idOf(t, i), secret)) return -1;
      stored[static_cast<std::size_t>(t)] = i + 1;
      return 1;
    });
    const auto afterPuts = store.stats();
    const double syncsBetween = syncsPerSecond(folder, 1.0);

    // Each thread views the secrets it stored, each to its last view.
    std::vector<std::uint8_t> unused;
    const double views = perSecond(seconds, [&](int t, long i) {
      if (i >= stored[static_cast<std::size_t>(t)]) return 0;
      const auto opening = store.open(idOf(t, i));
      if (!opening || opening->kind != vesk::server::Opening::Kind::leased) return -1;
      std::vector<std::uint8_t> piece;
      for (std::size_t c = 0; c < opening->view.chunkCount; ++c) {
        if (!store.readChunk(opening->view, c, piece)) return -1;
      }
      return store.settle(opening->view, true) ? 1 : -1;
    });
    const auto afterViews = store.stats();
    const double syncsAfter = syncsPerSecond(folder, 1.0);
    const double putSyncs = (syncsBefore + syncsBetween) / 2;
    const double viewSyncs = (syncsBetween + syncsAfter) / 2;

    if (puts < 0 || views < 0) {
      std::fprintf(stderr, "a store call failed\n");
      status = 1;
    } else {
      auto perCommit = [](const auto& from, const auto& to) {
        const auto commits = to.commits - from.commits;
        return commits == 0 ? 0.0
                            : static_cast<double>(to.writes - from.writes) /
                                  static_cast<double>(commits);
      };
      std::printf("blob %zu bytes, %d threads, %.1f s per phase\n", blobBytes, kThreads, seconds);
      std::printf("disk syncs/s (4 KiB + fdatasync): %.0f before, %.0f between, %.0f after\n",
                  syncsBefore, syncsBetween, syncsAfter);
      std::printf("puts/s:  %.0f  ratio to syncs %.2f  (%.1f writes per commit)\n", puts,
                  puts / putSyncs, perCommit(before, afterPuts));
      std::printf("views/s: %.0f  ratio to syncs %.2f  (%.1f writes per commit;"
                  " open+read+settle)\n",
                  views, views / viewSyncs, perCommit(afterPuts, afterViews));
    }
  }
  std::filesystem::remove_all(folder);
  return status;
}
