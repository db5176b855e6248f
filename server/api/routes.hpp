// What a request target names: the matching of a request's method and path
// against a table of routes, with the pattern under which the access log
// shows it (never the id) and the methods its path answers. The table itself,
// with a handler for each route, is the API's (server/api/route_table.hpp);
// this part knows nothing of handlers, so that it is tested and fuzzed alone.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vesk::server {

// The methods a route answers, as a set.
enum Method : unsigned { kGet = 1, kHead = 2, kPost = 4, kDelete = 8 };
using Methods = unsigned;

// The Allow field's list of a set of methods: "GET, HEAD, DELETE".
std::string allowText(Methods methods);

class RouteRequest;
struct RouteCall;
// Makes the state of one request on a route.
using RouteStart = std::shared_ptr<RouteRequest> (*)(const RouteCall&);

// One route: its methods, its path under the base path (":id" stands for
// one non-empty segment, or any last segment with `anyId`), the handler that
// answers it and the name the metrics count it under. Routes that share a
// path (a secret's state and its deletion) are one line each.
struct RouteEntry {
  Methods methods = 0;
  std::string path;
  RouteStart start = nullptr;
  std::string_view metricsName;
  bool anyId = false;
};

struct Routed {
  // The route of the method and path; when the path has none for the
  // method, its first route (which refuses the method), and null when
  // nothing is at the path.
  const RouteEntry* entry = nullptr;
  bool methodFits = false;
  std::string_view id;         // the ":id" segment, a view into the target
  std::string pattern = "-";   // for the log, such as "/vesk/api/open/:id"; "-" for no path
  Methods allowed = 0;         // every method the path answers
};

// Routes an origin-form request target ("/vesk/api/cli?x"; the query is not
// looked at) with `method` (0 for one no route knows). `basePath` is "" or
// starts with "/" and does not end in one. The first line whose path and
// method both fit answers; a path that fits with no method that does is
// answered 405 with `allowed`.
Routed routeOf(std::span<const RouteEntry> table, std::string_view basePath, std::string_view target,
               Methods method);

// True when `id` has the shape of the ids this service hands out: 22
// characters of unpadded base64url (128 random bits).
bool isIdShaped(std::string_view id);

}  // namespace vesk::server
