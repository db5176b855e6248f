// Where sealed secrets live between their upload and their last view. The
// handlers see only this interface, so another kind of store (a networked
// one, say) can take the place of the SQLite file without touching them.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/failure.hpp"

namespace vesk::server {

// A secret as it is stored. Times are milliseconds since the Unix epoch.
struct StoredSecret {
  std::vector<std::uint8_t> blob;  // the sealed blob, opaque to the service
  std::int64_t availableAt = 0;    // no view before this time
  std::int64_t expiresAt = 0;      // gone from this time on
  std::int64_t maxViews = 1;       // at least 1
  bool burn = false;               // deleted at its first delivery
};

// What one attempt to open a secret gives.
struct Opening {
  enum class Kind { delivered, gone, notYet };
  Kind kind = Kind::gone;
  std::vector<std::uint8_t> blob;  // delivered only
  std::int64_t availableAt = 0;    // notYet only: when it opens
  std::int64_t viewsLeft = 0;      // delivered only: views still allowed after this one
  std::int64_t expiresAt = 0;      // delivered only: when it is gone at the latest
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Stores `secret` under `id`. Once this returns success the secret is
  // durable: it outlives a crash of the process. Fails with the storage's
  // message, also when `id` is taken.
  virtual Result<void> put(std::string_view id, const StoredSecret& secret) = 0;

  // At time `now`: delivers the blob and counts one view, atomically with
  // respect to every other open; deletes the secret when that was its last
  // view or it burns. A secret that has expired is deleted and reported
  // gone, like one that never existed. Before its available time a secret
  // is reported notYet and no view is counted. Fails with the storage's
  // message; then no view has been counted.
  virtual Result<Opening> open(std::string_view id, std::int64_t now) = 0;

  // Deletes every secret that has expired at time `now`; returns how many.
  virtual Result<std::int64_t> sweep(std::int64_t now) = 0;
};

}  // namespace vesk::server
