/*
 * Turns a request target into the route that serves it. routeOf() drops the query and the base
 * path, tries the fixed paths first and then the patterns that carry an id, and the first match
 * wins. It doesn't judge an id's form; isIdShaped() is a separate test.
 */
#include "server/http/routes.hpp"

#include <optional>

namespace vesk::server {
namespace {

constexpr std::size_t kIdLength = 22;

Route make(RouteKind kind, std::string_view base, std::string_view pattern, std::string_view allowed,
           std::string_view id = {}) {
  return Route{kind, id, std::string(base) + std::string(pattern), allowed};
}

}  // namespace

Route routeOf(std::string_view basePath, std::string_view target) {
  // Without a '?' find() gives npos, and substr() then keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  // With the base path "/v", "/vx/healthz" passes this test too, but the rest, "x/healthz",
  // matches nothing below.
  if (!path.starts_with(basePath)) return Route{RouteKind::none, {}, "-", {}};
  const std::string_view rest = path.substr(basePath.size());
  // Gives an empty segment when nothing follows the prefix, so callers that need an id test for
  // that themselves.
  const auto segmentAfter = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!rest.starts_with(prefix)) return std::nullopt;
    const std::string_view segment = rest.substr(prefix.size());
    if (segment.find('/') != std::string_view::npos) return std::nullopt;
    return segment;
  };
  if (rest == "/api/cli") return make(RouteKind::upload, basePath, "/api/cli", "POST");
  if (rest == "/assets/viewer.js") return make(RouteKind::script, basePath, "/assets/viewer.js", "GET, HEAD");
  if (rest == "/assets/viewer.css") return make(RouteKind::style, basePath, "/assets/viewer.css", "GET, HEAD");
  if (rest == "/healthz") return make(RouteKind::health, basePath, "/healthz", "GET, HEAD");
  if (rest == "/readyz") return make(RouteKind::ready, basePath, "/readyz", "GET, HEAD");
  if (const auto id = segmentAfter("/api/open/"); id && !id->empty()) {
    return make(RouteKind::open, basePath, "/api/open/:id", "POST", *id);
  }
  if (rest.starts_with("/api/open/") && rest.ends_with("/key")) {
    // 10 and 4 are the lengths of "/api/open/" and "/key". The branch above must run first: it
    // takes "/api/open/key", whose 13 characters would make this subtraction wrap around.
    const std::string_view id = rest.substr(10, rest.size() - 10 - 4);
    if (!id.empty() && id.find('/') == std::string_view::npos) {
      return make(RouteKind::openKey, basePath, "/api/open/:id/key", "POST", id);
    }
  }
  if (const auto id = segmentAfter("/api/secret/"); id && !id->empty()) {
    return make(RouteKind::secret, basePath, "/api/secret/:id", "GET, HEAD, DELETE", *id);
  }
  // The page is the same for every id, so any last segment serves it.
  if (const auto id = segmentAfter("/s/")) return make(RouteKind::page, basePath, "/s/:id", "GET, HEAD", *id);
  return Route{RouteKind::none, {}, "-", {}};
}

bool isIdShaped(std::string_view id) {
  if (id.size() != kIdLength) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vesk::server
