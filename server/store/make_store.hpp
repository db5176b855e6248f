// The one place that knows every store: it reads where secrets are kept
// (the --store text, "sqlite:PATH" or a postgresql:// URI) and makes the
// store behind it. The rest of the server sees only SecretStore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "server/store/store.hpp"

namespace vesk::server {

// The --store text that names a SQLite database: this, then its path.
inline constexpr std::string_view kSqlitePrefix = "sqlite:";

// What a store needs of the service's settings.
struct StoreSettings {
  // Where secrets are kept. A URI may hold a password: never shown.
  std::string where;
  std::int64_t leaseMillis = 0;   // how long a lease lasts unless renewed
  std::int64_t ticketMillis = 0;  // how long a settled key is answered again
  std::uint64_t maxStoredBytes = 0;
  std::uint64_t maxClientStoredBytes = 0;
  std::size_t workers = 1;         // threads that call the store at the same time
  std::int64_t timeoutMillis = 0;  // for a connection, a lock or a statement
  std::uint64_t spareBytes = 0;    // an SQLite database's reserve file; 0: none
};

// Whether `where` names a store; the failure says why, without quoting
// `where`.
std::expected<void, std::string> checkStoreText(std::string_view where);

// `where` as the log may show it: "sqlite:PATH", or "postgresql " and the
// database, host and user, never the password.
std::string storeDescription(std::string_view where);

// Opens (and creates or brings up to date) the store that `settings.where`
// names.
StoreResult<std::unique_ptr<SecretStore>> makeStore(const StoreSettings& settings);

}  // namespace vesk::server
