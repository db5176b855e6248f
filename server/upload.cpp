/*
 * Turns an upload's JSON body into a checked Upload, or into a Refusal with a status and reason at
 * the first check that fails. Presence and types come first, then the ciphertext's size and
 * encoding, then the ranges of the numbers, so a body with several faults reports only the
 * earliest. The Upload is filled in only after the last check.
 */
#include "server/upload.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "server/settings.hpp"

namespace vesk::server {
namespace {

using Json = nlohmann::json;

// Converts to either std::expected used here, whatever its value type. Size refusals pass 413; the
// others keep 400.
std::unexpected<Refusal> refuse(std::string reason, int status = 400) {
  return std::unexpected(Refusal{status, std::move(reason)});
}

// The member `name` as a whole number that fits in 64 bits.
std::expected<std::int64_t, Refusal> integerMember(const Json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end()) return refuse(std::string("missing member ") + name);
  // The parser stores non-negative integers as unsigned, and is_number_integer() is true for those
  // too, so this test must come first: 2^63 would otherwise turn negative in the conversion.
  // Below, only negative integers remain, while 1.0 or 1e3 is a floating-point number and is
  // refused.
  if (found->is_number_unsigned()) {
    const auto value = found->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return refuse(std::string(name) + " is out of range");
    }
    return static_cast<std::int64_t>(value);
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return refuse(std::string(name) + " must be a whole number");
}

}  // namespace

std::size_t maxRequestBytes(std::size_t maxBytes) { return base64Length(maxBytes) + 1024; }

std::expected<Upload, Refusal> parseUpload(std::string_view body, const UploadLimits& limits) {
  const Json request = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded()) return refuse("malformed json");
  if (!request.is_object()) return refuse("the request must be a json object");

  Upload upload;
  auto availableIn = integerMember(request, "available_in");
  if (!availableIn) return std::unexpected(availableIn.error());
  auto expiresIn = integerMember(request, "expires_in");
  if (!expiresIn) return std::unexpected(expiresIn.error());
  auto maxViews = integerMember(request, "max_views");
  if (!maxViews) return std::unexpected(maxViews.error());
  const auto burn = request.find("burn");
  if (burn == request.end()) return refuse("missing member burn");
  if (!burn->is_boolean()) return refuse("burn must be true or false");
  const auto ciphertext = request.find("ciphertext");
  if (ciphertext == request.end()) return refuse("missing member ciphertext");
  if (!ciphertext->is_string()) return refuse("ciphertext must be a string");

  const auto& text = ciphertext->get_ref<const std::string&>();
  const std::string tooLarge =
      "the secret is larger than this service's limit of " + std::to_string(limits.maxBytes) + " bytes";
  // Spares decoding a text that is plainly too long. Base64 works in groups of three bytes, so
  // this bound is loose: with a limit of 100, 136 characters pass but may hold 102 bytes, hence
  // the exact check after decoding.
  if (text.size() > base64Length(limits.maxBytes)) return refuse(tooLarge, 413);
  const auto blob = decodeBase64(text);
  if (!blob) return refuse("ciphertext is not valid base64");
  // Nonce and tag alone take this much; anything shorter was not sealed.
  if (blob->size() < kMinBlobBytes) return refuse("ciphertext is too short to be a sealed secret");
  if (blob->size() > limits.maxBytes) return refuse(tooLarge, 413);

  if (*maxViews < 1) return refuse("max_views must be at least 1");
  if (*expiresIn < 1) return refuse("expires_in must be at least 1 second");
  if (*expiresIn > limits.maxLifetime) {
    return refuse("expires_in exceeds this service's maximum of " +
                  std::to_string(limits.maxLifetime) + " seconds");
  }
  if (*availableIn < 0) return refuse("available_in must not be negative");
  // Equal values would leave no time to open the secret; 3599 against 3600 leaves one second.
  if (*availableIn >= *expiresIn) return refuse("available_in must be less than expires_in");

  const auto bytes = asBytes(*blob);
  upload.blob.assign(bytes.begin(), bytes.end());
  upload.availableIn = *availableIn;
  upload.expiresIn = *expiresIn;
  upload.maxViews = *maxViews;
  upload.burn = burn->get<bool>();
  return upload;
}

}  // namespace vesk::server
