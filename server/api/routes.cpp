#include "server/api/routes.hpp"

#include <optional>

#include "common/protocol.hpp"

namespace vesk::server {
namespace {

using protocol::kIdLength;
using protocol::kKeySuffix;
using protocol::kOpenPath;
using protocol::kSecretPath;
using protocol::kUploadPath;
using protocol::kViewerPath;

// The pattern of a path with an id, as the log shows it: ":id" where the id stands.
std::string withId(std::string_view prefix, std::string_view suffix = {}) {
  return std::string(prefix) + ":id" + std::string(suffix);
}

Route make(RouteKind kind, std::string_view base, std::string_view pattern, std::string_view allowed,
           std::string_view id = {}) {
  return Route{kind, id, std::string(base) + std::string(pattern), allowed};
}

}  // namespace

Route routeOf(std::string_view basePath, std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with(basePath)) return Route{RouteKind::none, {}, "-", {}};
  const std::string_view rest = path.substr(basePath.size());
  const auto segmentAfter = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (!rest.starts_with(prefix)) return std::nullopt;
    const std::string_view segment = rest.substr(prefix.size());
    if (segment.find('/') != std::string_view::npos) return std::nullopt;
    return segment;
  };
  if (rest == kUploadPath) return make(RouteKind::upload, basePath, kUploadPath, "POST");
  // The sender's page, at the service's own address, and what it needs to
  // know of this instance before it seals anything.
  if (rest == "/") return make(RouteKind::compose, basePath, "/", "GET, HEAD");
  if (rest == "/api/limits") return make(RouteKind::limits, basePath, "/api/limits", "GET, HEAD");
  // The pages' scripts, styles and catalogues, each by its file name. The
  // log shows a name only when it is one a page asks for (a script or a
  // style), so that nothing typed into the address there is written out.
  if (const auto name = segmentAfter("/assets/"); name && !name->empty()) {
    const bool shown = name->ends_with(".js") || name->ends_with(".css");
    return make(RouteKind::asset, basePath, shown ? "/assets/" + std::string(*name) : "/assets/:name", "GET, HEAD",
                *name);
  }
  if (rest == "/healthz") return make(RouteKind::health, basePath, "/healthz", "GET, HEAD");
  if (rest == "/readyz") return make(RouteKind::ready, basePath, "/readyz", "GET, HEAD");
  if (const auto id = segmentAfter(kOpenPath); id && !id->empty()) {
    return make(RouteKind::open, basePath, withId(kOpenPath), "POST", *id);
  }
  if (rest.starts_with(kOpenPath) && rest.ends_with(kKeySuffix)) {
    const std::string_view id =
        rest.substr(kOpenPath.size(), rest.size() - kOpenPath.size() - kKeySuffix.size());
    if (!id.empty() && id.find('/') == std::string_view::npos) {
      return make(RouteKind::openKey, basePath, withId(kOpenPath, kKeySuffix), "POST", id);
    }
  }
  if (const auto id = segmentAfter(kSecretPath); id && !id->empty()) {
    return make(RouteKind::secret, basePath, withId(kSecretPath), "GET, HEAD, DELETE", *id);
  }
  // The page is the same for every id, so any last segment serves it.
  if (const auto id = segmentAfter(kViewerPath)) {
    return make(RouteKind::page, basePath, withId(kViewerPath), "GET, HEAD", *id);
  }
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
