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
  // An asset's file is its path's last segment. The viewer's page is the
  // same for every id, so any last segment serves it.
  static const std::array<RouteEntry, 10> kRoutes = {{
      {kPost, path(kUploadPath), &startUpload, "upload"},
      {kPost, path(kOpenPath, ":id"), &startOpen, "open"},
      {kPost, path(kOpenPath, ":id") + std::string(kKeySuffix), &startKey, "open_key"},
      {kGet | kHead, path(kSecretPath, ":id"), &startState, "secret"},
      {kDelete, path(kSecretPath, ":id"), &startDelete, "secret"},
      {kGet | kHead, path(kViewerPath, ":id"), &startPage, "page", true},
      {kGet | kHead, "/assets/viewer.js", &startAsset, "asset"},
      {kGet | kHead, "/assets/viewer.css", &startAsset, "asset"},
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
