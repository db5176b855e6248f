#include "server/api/route_table.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "common/protocol.hpp"
#include "server/api/handler.hpp"

namespace vesk::server {
namespace {

using protocol::kKeySuffix;
using protocol::kOpenPath;
using protocol::kSecretPath;
using protocol::kUploadPath;
using protocol::kViewerPath;

std::string path(std::string_view prefix, std::string_view rest = {}) {
  return std::string(prefix) + std::string(rest);
}

}  // namespace

std::span<const RouteEntry> apiRoutes() {
  // An asset's file is its path's last segment, the name it is served
  // under. The viewer's page is the same for every id, so any last segment
  // serves it. The sender's page is at the service's own address; the
  // limits it asks for before it seals anything are counted with it, and
  // so is the base path without its slash, which moves to it. With no base
  // path that is an empty target, which no request has.
  static const std::array<RouteEntry, 12> kRoutes = {{
      {kPost, path(kUploadPath), &startUpload, "upload"},
      {kPost, path(kOpenPath, ":id"), &startOpen, "open"},
      {kPost, path(kOpenPath, ":id") + std::string(kKeySuffix), &startKey, "open_key"},
      {kGet | kHead, path(kSecretPath, ":id"), &startState, "secret"},
      {kDelete, path(kSecretPath, ":id"), &startDelete, "secret"},
      {kGet | kHead, path(kViewerPath, ":id"), &startPage, "page", true},
      {kGet | kHead, "/", &startCompose, "page"},
      {kGet | kHead, "", &startBase, "page"},
      {kGet | kHead, "/api/limits", &startLimits, "page"},
      {kGet | kHead, "/assets/:id", &startAsset, "asset"},
      {kGet | kHead, "/healthz", &startHealth, "health"},
      {kGet | kHead, "/readyz", &startReady, "ready"},
  }};
  return kRoutes;
}

std::vector<std::string_view> routeMetricNames() {
  std::vector<std::string_view> names;
  for (const RouteEntry& route : apiRoutes()) {
    if (std::ranges::find(names, route.metricsName) == names.end()) names.push_back(route.metricsName);
  }
  names.push_back(kMetricsRoute);
  return names;
}

}  // namespace vesk::server
