// vesk-server: stores sealed secrets for vesk and serves the page that
// opens them. Only this file prints: the listening line on standard output,
// the log on standard error, and before the service starts, why it will
// not (one "vesk-server: " line, as --check says it).
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <charconv>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/secret_buffer.hpp"
#include "common/version.hpp"
#include "server/api/handler.hpp"
#include "server/api/refusals.hpp"
#include "server/api/route_table.hpp"
#include "server/http/http_server.hpp"
#include "server/log_line.hpp"
#include "server/metrics.hpp"
#include "server/settings.hpp"
#include "server/store/make_store.hpp"
#include "server/store/sqlite_backup.hpp"
#include "server/store/store.hpp"
#include "server/sweeper.hpp"
#include "server/time_text.hpp"
#include "server/tokens.hpp"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitBadSetting = 2;
// The database's files are not this user's alone: trying again will not
// mend that, so the unit does not restart on it.
constexpr int kExitBadDatabaseFile = 3;

std::mutex logMutex;

// Every line of the service's log goes out here, in its one shape, whole:
// lines from threads logging at once do not mix.
void logLine(vesk::server::LogLevel level, vesk::server::LogSubject subject, std::string_view words) {
  // One write per line: standard error is unbuffered, and the line and its
  // end written apart cost two calls on every request, and could be split
  // by another process writing to the same place.
  std::string line = vesk::server::formatLogLine(vesk::server::systemMillis(), level, subject, words);
  line += '\n';
  std::lock_guard lock(logMutex);
  std::cerr.write(line.data(), static_cast<std::streamsize>(line.size())).flush();
}

// A run that ends before the service starts (a setting, the token file, the
// database's files, the store or the address) says why in one line, the
// same one that --check and an installer show.
int complain(std::string_view message, int status) {
  std::lock_guard lock(logMutex);
  std::cerr << "vesk-server: " << message << '\n' << std::flush;
  return status;
}

// Requests allocate and free small buffers all the time, from many
// threads. By default the allocator hands the top of a heap back to the
// system whenever 128 KiB of it is free, and takes it again on the next
// request: a system call and fresh pages each time. Keeping up to 8 MiB of
// free top per heap, and taking only allocations of 4 MiB and more straight
// from the system (a large upload's buffers, given back as soon as freed;
// a piece of a secret, 1 MiB, comes from the heap and is used again),
// ends that churn with a bound on what is kept.
void keepFreedMemoryNearby() {
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
}

// Every connection is a descriptor: the soft limit, often 1024, is raised
// to the hard one so that the connection bound is the one that holds.
// Returns the soft limit in force.
std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  return limit.rlim_cur;
}

// The environment, as the settings read it.
std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

using namespace vesk::server;

// How many bearer tokens an upload may show; nullopt without a token file.
using TokenCount = std::optional<std::size_t>;

TokenCount countOf(const std::optional<TokenSet>& tokens) {
  return tokens ? TokenCount(tokens->size()) : std::nullopt;
}

// This process's user and group as chown takes them: names where the
// system has them, numbers otherwise.
std::string ownerText(uid_t uid, gid_t gid) {
  const passwd* user = ::getpwuid(uid);
  const group* team = ::getgrgid(gid);
  return (user != nullptr ? std::string(user->pw_name) : std::to_string(uid)) + ":" +
         (team != nullptr ? std::string(team->gr_name) : std::to_string(gid));
}

// Why the SQLite database's files will not do for this user, with the
// command that mends it; nullopt when they will. A database moved or
// restored as root would otherwise start and fail on its first write
// ("readonly database"). A symbolic link is refused: the log and index
// would be made beside the link, not beside the file it names. A database
// that is not there yet is fine (it is made, the owner's alone), and so is
// a folder that is not there (the start says so in its own words).
std::optional<std::string> databaseFileProblem(const std::string& database) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  const fs::path file = fs::absolute(database, ignored);
  const fs::path folder = file.parent_path();
  const std::string owner = ownerText(::geteuid(), ::getegid());
  struct stat status{};
  if (::stat(folder.c_str(), &status) == 0 && ::access(folder.c_str(), W_OK | X_OK) != 0) {
    return "the folder of database " + database + ", " + folder.string() +
           ", is not writable by this user; make it so: chown " + owner + " " + folder.string() + " && chmod 0700 " +
           folder.string();
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = file.string() + suffix;
    const std::string name = database + suffix;
    if (::lstat(path.c_str(), &status) != 0) continue;
    if (S_ISLNK(status.st_mode)) {
      const fs::path target = fs::read_symlink(path, ignored);
      std::string line = "database file " + name;
      line += " is a symbolic link to " + target.string();
      line += "; the server opens the file itself: move it in its place (mv " + target.string();
      line += " " + path + ") or name it with --db";
      return line;
    }
    if (!S_ISREG(status.st_mode)) continue;  // the start refuses it in its own words
    // A file of this user's that others may read as well is made the
    // owner's alone when the store opens it, as it always was: a database
    // an older version left so still starts.
    const bool mine = status.st_uid == ::geteuid();
    if (mine && (status.st_mode & 0600) == 0600) continue;
    std::array<char, 8> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), status.st_mode & 07777, 8);
    std::string mode(digits.data(), written.ptr);
    mode.insert(0, 4 - std::min<std::size_t>(mode.size(), 4), '0');
    std::string fix;
    if (!mine) fix.append("chown ").append(owner).append(" ").append(path).append(" && ");
    fix += "chmod 0600 " + path;
    // Under the unit's private users, a file of root (or of any user but
    // the service's) shows as the overflow user, 65534.
    constexpr uid_t kOverflowUser = 65534;
    std::string line = "database file " + name;
    line += " belongs to " + ownerText(status.st_uid, status.st_gid);
    if (status.st_uid == kOverflowUser) line += " (in the service's sandbox, any user outside it, root say)";
    line += " with mode " + mode;
    line += "; the server, running as " + owner.substr(0, owner.find(':'));
    line += ", needs it its own and no one else's: " + fix;
    return line;
  }
  return std::nullopt;
}

// What a package runs before it restarts a running service: the settings
// and tokens the new program would start with, without a database.
std::string checkLine(const Settings& settings, TokenCount tokens) {
  return "vesk-server: settings check out: " + storeText(settings) + "; listen " + urlHost(settings) + ":" +
         std::to_string(settings.port) + "; " +
         (!tokens     ? std::string("no token file")
          : *tokens == 1 ? std::string("1 bearer token")
                         : std::to_string(*tokens) + " bearer tokens");
}

// The log's first line: where the service listens and the bounds it keeps.
std::string startedLine(const Settings& settings, TokenCount tokens, const std::string& url,
                        int metricsPort) {
  const std::string tokenNote =
      !tokens ? "uploads need no token"
      : *tokens == 1 ? "uploads need the bearer token of the token file"
                     : "uploads need one of " + std::to_string(*tokens) + " bearer tokens";
  std::string started = "vesk-server " + std::string(vesk::kVersion) + " started: " + url + "; " + storeText(settings) +
                        "; secrets up to " + sizeText(settings.maxBytes) + " for up to " +
                        durationText(settings.maxLifetime) + "; " + tokenNote + "; up to " +
                        std::to_string(settings.maxConnections) + " connections";
  if (settings.maxClientConnections != 0) {
    started += ", " + std::to_string(settings.maxClientConnections) + " per client";
  }
  if (settings.maxClientUploads != 0) {
    started += "; " + std::to_string(settings.maxClientUploads) + " uploads a minute per client";
  }
  if (settings.maxClientStoredBytes != 0) {
    started += "; " + sizeText(settings.maxClientStoredBytes) + " stored per client";
  }
  // The reserve is a file of its own beside the database: the operator
  // who finds it should know from here what it is and what sets its size.
  if (settings.store.starts_with("sqlite:") && settings.spareBytes != 0) {
    started += "; " + sizeText(settings.spareBytes) + " kept for a full disk in " + settings.store.substr(7) +
               "-reserve";
  }
  if (metricsPort != 0) {
    started += "; metrics on http://" + urlHost(settings.metricsHost) + ":" + std::to_string(metricsPort) + "/metrics";
  }
  return started;
}

// Serves until the server stops, with the sweeper deleting what expired
// beside it.
vesk::Result<void> serve(HttpServer& server, SecretStore& store, Metrics& metrics, const Settings& settings,
                         const std::string& url) {
  Sweeper sweeper(store, std::chrono::seconds(settings.sweepInterval), [&metrics](const StoreResult<Swept>& swept) {
    metrics.sweep(swept);
    if (!swept) {
      logLine(LogLevel::error, LogSubject::sweep, swept.error().message);
    } else if (swept->secrets > 0) {
      logLine(LogLevel::info, LogSubject::sweep,
              "deleted " + std::to_string(swept->secrets) + " secrets, " + std::to_string(swept->bytes) +
                  " sealed bytes");
    }
  });
  std::cout << "vesk-server listening on " << url << "\n" << std::flush;  // scripts wait for this line
  return server.run();
}

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// --backup and --restore: the SQLite database only (PostgreSQL's way back is
// its own archive of the log). A restore that would bring back secrets
// that may have been opened since the backup says how many and stops,
// unless told --yes.
int backupOrRestore(const Invocation& invocation) {
  const std::string& store = invocation.settings.store;
  if (!store.starts_with("sqlite:")) {
    return complain("--backup and --restore work on an SQLite database (--db PATH); for PostgreSQL, use its "
                    "continuous archiving",
                    kExitBadSetting);
  }
  const std::string database = store.substr(7);
  const std::int64_t now = nowMillis();
  if (!invocation.backup.empty()) {
    auto taken = backupSqlite(database, invocation.backup, now);
    if (!taken) return complain(taken.error().message, kExitFailure);
    std::cout << "vesk-server: backup of " << database << " written to " << invocation.backup << " at "
              << rfc3339Seconds(taken->takenAtMillis, Second::containing) << ": " << taken->secrets << " secrets\n";
    return 0;
  }
  auto backup = readSqliteBackup(invocation.restore, now);
  if (!backup) return complain(backup.error().message, kExitFailure);
  const std::string warning =
      std::to_string(backup->openable) + " secrets in the backup of " +
      rfc3339Seconds(backup->takenAtMillis, Second::containing) +
      " can still be opened; any of them opened since then would open again";
  if (backup->openable > 0 && !invocation.yes) {
    return complain(warning + ". Nothing was written; to restore anyway, add --yes", kExitFailure);
  }
  if (auto restored = restoreSqlite(invocation.restore, database); !restored) {
    return complain(restored.error().message, kExitFailure);
  }
  std::cout << "vesk-server: " << database << " restored from " << invocation.restore << "; " << warning << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vesk::server;
  keepFreedMemoryNearby();
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto invocation = parseSettings(args, environment);
  if (!invocation) return complain(invocation.error().message, kExitBadSetting);
  if (invocation->help) {
    std::cout << usageText() << std::flush;
    return 0;
  }
  if (invocation->version) {
    std::cout << "vesk-server " << vesk::kVersion << "\n";
    return 0;
  }
  Settings& settings = invocation->settings;
  // Before any secret is held: the first one would set up an arena of the
  // default size.
  if (!vesk::startSecretArena(settings.secretMemory)) {
    return complain("cannot set up " + sizeText(settings.secretMemory) + " of memory for secrets", kExitFailure);
  }
  const std::uint64_t descriptors = raiseDescriptorLimit();
  settings.loops = loopsFor(settings);
  if (settings.maxConnections == 0) settings.maxConnections = connectionsAllowed(descriptors, settings);
  // A client that hangs up must not end the process.
  signal(SIGPIPE, SIG_IGN);

  std::optional<TokenSet> tokens;
  if (!settings.tokenFile.empty()) {
    auto loaded = TokenSet::load(settings.tokenFile);
    if (!loaded) return complain(loaded.error().message, kExitBadSetting);
    tokens = std::move(*loaded);
  }
  // A backup or restore is an operator's, often root's, own work on the file.
  const bool copying = !invocation->backup.empty() || !invocation->restore.empty();
  if (!copying && settings.store.starts_with("sqlite:")) {
    if (auto problem = databaseFileProblem(settings.store.substr(7))) {
      return complain(*problem, kExitBadDatabaseFile);
    }
  }
  if (invocation->check) {
    std::cout << checkLine(settings, countOf(tokens)) << "\n";
    return 0;
  }
  if (copying) return backupOrRestore(*invocation);

  auto store = makeStore(storeSettingsOf(settings));
  if (!store) return complain(store.error().message, kExitFailure);
  const TokenCount tokenCount = countOf(tokens);
  Metrics metrics(routeMetricNames());
  ApiHandler api(settings, **store, std::move(tokens), logLine, metrics);
  MetricsHandler metricsPage(**store, metrics);
  auto server = HttpServer::bind(settings, Handlers{api, &metricsPage}, logLine, metrics);
  if (!server) {
    // A start that fails leaves the folder as it found it: a database made
    // just now, with nothing in it, goes again.
    (*store)->abandon();
    return complain(server.error().message, kExitFailure);
  }

  const std::string url = "http://" + urlHost(settings) + ":" + std::to_string((*server)->port()) + settings.basePath;
  logLine(LogLevel::info, LogSubject::start, startedLine(settings, tokenCount, url, (*server)->metricsPort()));
  if (!vesk::secretArena().locked) {
    logLine(LogLevel::warn, LogSubject::memory,
            "the memory for secrets is not locked: the locked-memory limit (ulimit -l) is below " +
                sizeText(vesk::secretArena().bytes));
  }
  const vesk::Result<void> served = serve(**server, **store, metrics, settings, url);
  server->reset();
  store->reset();  // closes the database; an SQLite one takes its reserve file along
  if (!served) {
    logLine(LogLevel::error, LogSubject::stop, served.error().message);
    return kExitFailure;
  }
  logLine(LogLevel::info, LogSubject::stop, "stopped");
  return 0;
}
