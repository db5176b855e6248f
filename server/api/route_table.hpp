// The API's routes in one table: each line a method set, a path, the handler
// that answers it and the name the metrics count it under. Dispatch, the
// 405 answer's Allow field, the metrics' route labels and the documented
// route list all follow from it, so a new route is a line here, its
// handler and its tests.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "server/api/routes.hpp"

namespace vesk::server {

// The handlers, one per route, each in a file of its own.
std::shared_ptr<RouteRequest> startUpload(const RouteCall& call);  // upload_route.cpp
std::shared_ptr<RouteRequest> startOpen(const RouteCall& call);    // open_route.cpp
std::shared_ptr<RouteRequest> startKey(const RouteCall& call);     // key_route.cpp
std::shared_ptr<RouteRequest> startState(const RouteCall& call);   // secret_routes.cpp
std::shared_ptr<RouteRequest> startDelete(const RouteCall& call);  // secret_routes.cpp
std::shared_ptr<RouteRequest> startPage(const RouteCall& call);    // page_routes.cpp
std::shared_ptr<RouteRequest> startAsset(const RouteCall& call);   // page_routes.cpp
std::shared_ptr<RouteRequest> startCompose(const RouteCall& call);  // page_routes.cpp
std::shared_ptr<RouteRequest> startBase(const RouteCall& call);     // page_routes.cpp
std::shared_ptr<RouteRequest> startLimits(const RouteCall& call);   // page_routes.cpp
std::shared_ptr<RouteRequest> startHealth(const RouteCall& call);  // page_routes.cpp
std::shared_ptr<RouteRequest> startReady(const RouteCall& call);   // page_routes.cpp

// The API's routes, under the base path.
std::span<const RouteEntry> apiRoutes();

// The metrics' route labels: the API's, each once in the table's order,
// then the metrics address's own. Whatever else is counted as "other".
std::vector<std::string_view> routeMetricNames();

}  // namespace vesk::server
