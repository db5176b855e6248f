// vesk-server: stores sealed secrets for vesk and serves the page that
// opens them. Only this file prints: the listening line on standard output,
// the access log and failures on standard error.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <httplib.h>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "server/http.hpp"
#include "server/settings.hpp"
#include "server/sqlite_store.hpp"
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
  const Settings& settings = invocation->settings;

  std::optional<TokenSet> tokens;
  if (!settings.tokenFile.empty()) {
    auto loaded = TokenSet::load(settings.tokenFile);
    if (!loaded) return complain(loaded.error().message, kExitBadSetting);
    tokens = std::move(*loaded);
  }

  auto store = SqliteStore::open(settings.databasePath);
  if (!store) return complain(store.error().message, kExitFailure);

  // SIGTERM and SIGINT are taken by one thread with sigwait, so that they
  // stop the server in an orderly way instead of interrupting a worker.
  // They are blocked before any other thread starts, which inherits that.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // A client that hangs up must not end the process.
  signal(SIGPIPE, SIG_IGN);

  Service service(settings, **store, std::move(tokens), systemMillis, logLine);
  httplib::Server server;
  service.install(server);

  // With port 0 the system picks one, and the line below names it.
  int port = settings.port;
  if (port == 0) {
    port = server.bind_to_any_port(settings.host);
  } else if (!server.bind_to_port(settings.host, port)) {
    port = -1;
  }
  if (port < 0) {
    return complain("cannot listen on " + urlHost(settings) + ":" + std::to_string(settings.port),
                    kExitFailure);
  }

  std::atomic<bool> stopping = false;
  std::thread signalWaiter([&] {
    int signalNumber = 0;
    sigwait(&stopSignals, &signalNumber);
    stopping = true;
    server.stop();
  });

  bool served = false;
  {
    Sweeper sweeper(**store, std::chrono::seconds(settings.sweepInterval), systemMillis,
                    [](std::string_view message) { logLine("sweep failure: " + std::string(message)); });
    std::cout << "vesk-server listening on http://" << urlHost(settings) << ':' << port
              << settings.basePath << std::endl;
    // Returns once stop() has closed the listening socket and every worker
    // has finished the requests it had begun.
    served = server.listen_after_bind();
  }
  if (!stopping) pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  store->reset();  // closes the database
  if (!served && !stopping) return complain("the server stopped unexpectedly", kExitFailure);
  return 0;
}
