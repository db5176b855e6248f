#include "server/store/store.hpp"

namespace vesk::server {

namespace {

// Far beyond any lifetime a setting allows, and small enough that adding it
// to a clock in milliseconds cannot overflow.
constexpr std::int64_t kMaxSeconds = std::int64_t{1000} * 366 * 24 * 3600;

}  // namespace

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

}  // namespace vesk::server
