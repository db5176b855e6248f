// vesk-server: stores sealed secrets for vesk and serves the page that
// opens them. Only this file prints: the listening line on standard output,
// the log and failures on standard error.
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "common/version.hpp"
#include "server/http/http_server.hpp"
#include "server/http/refusals.hpp"
#include "server/metrics.hpp"
#include "server/settings.hpp"
#include "server/store/postgres_store.hpp"
#include "server/store/sqlite_store.hpp"
#include "server/sweeper.hpp"
#include "server/tokens.hpp"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitBadSetting = 2;

std::mutex logMutex;

void logLine(std::string_view line) {
  std::lock_guard lock(logMutex);
  std::cerr << line << '\n' << std::flush;
}

int complain(std::string_view message, int status) {
  logLine("vesk-server: " + std::string(message));
  return status;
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

}  // namespace

int main(int argc, char** argv) {
  using namespace vesk::server;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  auto invocation = parseSettings(args, [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
  if (!invocation) return complain(invocation.error().message, kExitBadSetting);
  if (invocation->help) {
    std::cout << usageText() << std::flush;
    return 0;
  }
  if (invocation->version) {
    std::cout << "vesk-server " << vesk::kVersion << std::endl;
    return 0;
  }
  Settings& settings = invocation->settings;
  const std::uint64_t descriptors = raiseDescriptorLimit();
  if (settings.maxConnections == 0) settings.maxConnections = connectionsAllowed(descriptors, settings);
  // A client that hangs up must not end the process.
  signal(SIGPIPE, SIG_IGN);

  std::optional<TokenSet> tokens;
  if (!settings.tokenFile.empty()) {
    auto loaded = TokenSet::load(settings.tokenFile);
    if (!loaded) return complain(loaded.error().message, kExitBadSetting);
    tokens = std::move(*loaded);
  }
  // What a package runs before it restarts a running service: the settings
  // and tokens the new program would start with, without a database.
  if (invocation->check) {
    std::cout << "vesk-server: settings check out: " << storeText(settings) << "; listen " << urlHost(settings)
              << ":" << settings.port << "; "
              << (tokens ? std::to_string(tokens->size()) + " bearer tokens" : std::string("no token file"))
              << std::endl;
    return 0;
  }

  // A lease whose key is not asked for in time is given back; a released
  // key is answered again while its ticket lives.
  const std::int64_t leaseMillis = settings.openLease.count();
  const std::int64_t ticketMillis = settings.ticketLifetime.count();
  std::unique_ptr<SecretStore> store;
  SqliteStore* sqlite = nullptr;  // the same store, when it is a SQLite file
  if (!settings.storeUri.empty()) {
    PostgresOptions options;
    options.leaseMillis = leaseMillis;
    options.ticketMillis = ticketMillis;
    options.maxStoredBytes = settings.maxStoredBytes;
    options.maxClientStoredBytes = settings.maxClientStoredBytes;
    // One connection for each worker, one for the sweeper, one for the
    // readiness check.
    options.poolSize = settings.storeWorkers + 2;
    options.timeoutMillis = settings.storeTimeout.count();
    auto created = PostgresStore::create(settings.storeUri, std::move(options));
    if (!created) return complain(created.error().message, kExitFailure);
    store = std::move(*created);
  } else {
    SqliteOptions options;
    options.leaseMillis = leaseMillis;
    options.ticketMillis = ticketMillis;
    options.maxStoredBytes = settings.maxStoredBytes;
    options.maxClientStoredBytes = settings.maxClientStoredBytes;
    options.busyMillis = settings.storeTimeout.count();
    options.reserveBytes = reserveBytesFor(settings.maxBytes);
    auto created = SqliteStore::create(settings.databasePath, std::move(options));
    if (!created) return complain(created.error().message, kExitFailure);
    sqlite = created->get();
    store = std::move(*created);
  }

  const std::string tokenNote =
      !tokens ? "uploads need no token"
      : tokens->size() == 1 ? "uploads need the bearer token of the token file"
                            : "uploads need one of " + std::to_string(tokens->size()) + " bearer tokens";
  Metrics metrics;
  auto server = HttpServer::bind(settings, *store, std::move(tokens), logLine, metrics);
  if (!server) {
    // A start that fails leaves the folder as it found it: a database made
    // just now, with nothing in it, goes again.
    if (sqlite != nullptr) sqlite->abandon();
    return complain(server.error().message, kExitFailure);
  }

  const std::string url = "http://" + urlHost(settings) + ":" + std::to_string((*server)->port()) + settings.basePath;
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
  if ((*server)->metricsPort() != 0) {
    started += "; metrics on http://" + urlHost(settings.metricsHost) + ":" +
               std::to_string((*server)->metricsPort()) + "/metrics";
  }
  logLine(started);

  vesk::Result<void> served;
  {
    Sweeper sweeper(*store, std::chrono::seconds(settings.sweepInterval), [&metrics](const StoreResult<Swept>& swept) {
      metrics.sweep(swept);
      if (!swept) {
        logLine("sweep failure: " + swept.error().message);
      } else if (swept->secrets > 0) {
        logLine("sweep: deleted " + std::to_string(swept->secrets) + " secrets, " + std::to_string(swept->bytes) +
                " sealed bytes");
      }
    });
    std::cout << "vesk-server listening on " << url << std::endl;
    served = (*server)->run();
  }
  server->reset();
  store.reset();  // closes the database
  if (!served) return complain(served.error().message, kExitFailure);
  logLine("vesk-server stopped");
  return 0;
}
