#include "server/store/make_store.hpp"

#include "server/store/postgres_store.hpp"
#include "server/store/sqlite_store.hpp"

namespace vesk::server {
namespace {

bool isPostgres(std::string_view where) { return where.starts_with("postgresql:") || where.starts_with("postgres:"); }

}  // namespace

std::expected<void, std::string> checkStoreText(std::string_view where) {
  if (where.starts_with(kSqlitePrefix)) {
    if (where.size() == kSqlitePrefix.size()) return std::unexpected("the path must not be empty");
    return {};
  }
  if (isPostgres(where)) {
    if (auto target = readPostgresUri(std::string(where)); !target) return std::unexpected(target.error());
    return {};
  }
  return std::unexpected("expected sqlite:PATH or a postgresql:// URI");
}

std::string storeDescription(std::string_view where) {
  if (!isPostgres(where)) return std::string(where);
  const auto target = readPostgresUri(std::string(where));
  return "postgresql " + (target ? describe(*target) : std::string("database"));
}

StoreResult<std::unique_ptr<SecretStore>> makeStore(const StoreSettings& settings) {
  if (isPostgres(settings.where)) {
    PostgresOptions options;
    options.leaseMillis = settings.leaseMillis;
    options.ticketMillis = settings.ticketMillis;
    options.maxStoredBytes = settings.maxStoredBytes;
    options.maxClientStoredBytes = settings.maxClientStoredBytes;
    // One connection for each worker, one for the sweeper, one for the
    // readiness check.
    options.poolSize = settings.workers + 2;
    options.timeoutMillis = settings.timeoutMillis;
    auto created = PostgresStore::create(settings.where, std::move(options));
    if (!created) return std::unexpected(created.error());
    return std::unique_ptr<SecretStore>(std::move(*created));
  }
  SqliteOptions options;
  options.leaseMillis = settings.leaseMillis;
  options.ticketMillis = settings.ticketMillis;
  options.maxStoredBytes = settings.maxStoredBytes;
  options.maxClientStoredBytes = settings.maxClientStoredBytes;
  options.busyMillis = settings.timeoutMillis;
  options.spareBytes = settings.spareBytes;
  auto created = SqliteStore::create(std::string(settings.where.substr(kSqlitePrefix.size())), std::move(options));
  if (!created) return std::unexpected(created.error());
  return std::unique_ptr<SecretStore>(std::move(*created));
}

}  // namespace vesk::server
