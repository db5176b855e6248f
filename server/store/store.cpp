#include "server/store/store.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "server/store/store_parts.hpp"

namespace vesk::server {

namespace {

// Far beyond any lifetime a setting allows, and small enough that adding it
// to a clock in milliseconds cannot overflow.
constexpr std::int64_t kMaxSeconds = std::int64_t{1000} * 366 * 24 * 3600;

}  // namespace

std::int64_t systemMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string_view malformed(const NewSecret& secret) {
  if (secret.maxViews < 1) return "a secret needs at least one view";
  if (secret.availableIn < 0) return "the available time lies in the past";
  if (secret.expiresIn <= secret.availableIn) return "the secret would expire before it opens";
  if (secret.expiresIn > kMaxSeconds) return "the lifetime is too long";
  const auto& chunks = secret.blob.chunks;
  if (chunks.empty()) return "the blob is empty";
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    if (chunks[i].size() != kBlobChunkBytes) return "a piece before the last is not full";
  }
  if (chunks.back().empty() || chunks.back().size() > kBlobChunkBytes) {
    return "the last piece is empty or too long";
  }
  return {};
}

std::unexpected<StoreFailure> failed(StoreFault kind, std::string_view operation, std::string what) {
  return std::unexpected(StoreFailure{kind, std::string(operation) + ": " + std::move(what)});
}

StoreFailure overQuota(std::uint64_t size, std::uint64_t quota, std::uint64_t stored) {
  return {StoreFault::full, "put: " + std::to_string(size) + " more sealed bytes would pass the quota of " +
                                std::to_string(quota) + " (" + std::to_string(stored) + " stored)"};
}

std::size_t chunkCount(std::uint64_t size) {
  return static_cast<std::size_t>((size + kBlobChunkBytes - 1) / kBlobChunkBytes);
}

}  // namespace vesk::server
