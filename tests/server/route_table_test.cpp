// The route table: what each method and path is dispatched to, the 405
// answer's Allow field and the metrics' route labels, all read from the one
// table.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/api/route_table.hpp"
#include "server/metrics.hpp"

namespace vesk::server {
namespace {

TEST(RouteTable, DispatchesEachMethodAndPathOrSaysWhatThePathAllows) {
  struct Case {
    Methods method;
    std::string_view base;
    std::string_view target;
    RouteStart start;        // null: nothing answers the method there
    std::string_view allow;  // the path's methods; empty: nothing is at the path
    std::string_view pattern;
    std::string_view id;
    std::string_view metrics;  // the metrics' label: the route's, or the path's first
  };
  const Case cases[] = {
      {kPost, "/vesk", "/vesk/api/cli", &startUpload, "POST", "/vesk/api/cli", "", "upload"},
      {kPost, "/vesk", "/vesk/api/cli?x=1", &startUpload, "POST", "/vesk/api/cli", "", "upload"},
      {kGet, "/vesk", "/vesk/api/cli", nullptr, "POST", "/vesk/api/cli", "", "upload"},
      {kPost, "/vesk", "/vesk/api/open/abc", &startOpen, "POST", "/vesk/api/open/:id", "abc", "open"},
      {kGet, "/vesk", "/vesk/api/open/abc", nullptr, "POST", "/vesk/api/open/:id", "abc", "open"},
      {kPost, "/vesk", "/vesk/api/open/abc/key", &startKey, "POST", "/vesk/api/open/:id/key", "abc", "open_key"},
      {kDelete, "/vesk", "/vesk/api/open/abc/key", nullptr, "POST", "/vesk/api/open/:id/key", "abc", "open_key"},
      {kGet, "/vesk", "/vesk/api/secret/abc", &startState, "GET, HEAD, DELETE", "/vesk/api/secret/:id", "abc",
       "secret"},
      {kHead, "/vesk", "/vesk/api/secret/abc", &startState, "GET, HEAD, DELETE", "/vesk/api/secret/:id", "abc",
       "secret"},
      {kDelete, "/vesk", "/vesk/api/secret/abc", &startDelete, "GET, HEAD, DELETE", "/vesk/api/secret/:id", "abc",
       "secret"},
      {kPost, "/vesk", "/vesk/api/secret/abc", nullptr, "GET, HEAD, DELETE", "/vesk/api/secret/:id", "abc", "secret"},
      {0, "/vesk", "/vesk/api/secret/abc", nullptr, "GET, HEAD, DELETE", "/vesk/api/secret/:id", "abc", "secret"},
      {kGet, "/vesk", "/vesk/s/xyz", &startPage, "GET, HEAD", "/vesk/s/:id", "xyz", "page"},
      {kGet, "/vesk", "/vesk/s/", &startPage, "GET, HEAD", "/vesk/s/:id", "", "page"},
      // An asset by the name it is served under; a name the service has no
      // file of is its handler's 404.
      {kGet, "/vesk", "/vesk/assets/viewer.0123456789ab.js", &startAsset, "GET, HEAD", "/vesk/assets/:id",
       "viewer.0123456789ab.js", "asset"},
      {kHead, "/vesk", "/vesk/assets/viewer.css", &startAsset, "GET, HEAD", "/vesk/assets/:id", "viewer.css", "asset"},
      {kPost, "/vesk", "/vesk/assets/viewer.css", nullptr, "GET, HEAD", "/vesk/assets/:id", "viewer.css", "asset"},
      {kGet, "/vesk", "/vesk/", &startCompose, "GET, HEAD", "/vesk/", "", "page"},
      {kPost, "/vesk", "/vesk/", nullptr, "GET, HEAD", "/vesk/", "", "page"},
      // The base path without its slash moves to the sender's page; with
      // no base path there is no such target.
      {kGet, "/vesk", "/vesk", &startBase, "GET, HEAD", "/vesk", "", "page"},
      {kHead, "/vesk", "/vesk?lang=de", &startBase, "GET, HEAD", "/vesk", "", "page"},
      {kPost, "/vesk", "/vesk", nullptr, "GET, HEAD", "/vesk", "", "page"},
      {kGet, "/a/b", "/a/b", &startBase, "GET, HEAD", "/a/b", "", "page"},
      {kGet, "", "", nullptr, "", "-", "", ""},
      {kGet, "/vesk", "/vesk/api/limits", &startLimits, "GET, HEAD", "/vesk/api/limits", "", "page"},
      {kGet, "", "/", &startCompose, "GET, HEAD", "/", "", "page"},
      {kGet, "/vesk", "/vesk/healthz", &startHealth, "GET, HEAD", "/vesk/healthz", "", "health"},
      {kGet, "/vesk", "/vesk/readyz", &startReady, "GET, HEAD", "/vesk/readyz", "", "ready"},
      {kGet, "", "/s/id", &startPage, "GET, HEAD", "/s/:id", "id", "page"},
      {kPost, "", "/api/cli", &startUpload, "POST", "/api/cli", "", "upload"},
      // Nothing there: an id's segment is never empty nor two, and the
      // base path is a whole segment of the target, at its start.
      {kPost, "/vesk", "/vesk/api/open/", nullptr, "", "-", "", ""},
      {kPost, "/vesk", "/vesk/api/open/a/b", nullptr, "", "-", "", ""},
      {kPost, "/vesk", "/vesk/api/open//key", nullptr, "", "-", "", ""},
      {kPost, "/vesk", "/vesk/api/open/a/b/key", nullptr, "", "-", "", ""},
      {kGet, "/vesk", "/vesk/api/secret/", nullptr, "", "-", "", ""},
      {kGet, "/vesk", "/vesk/api/secret/a/key", nullptr, "", "-", "", ""},
      {kPost, "/vesk", "/veskx/api/cli", nullptr, "", "-", "", ""},
      {kPost, "/vesk", "/api/cli", nullptr, "", "-", "", ""},
      {kPost, "/vesk", "http://host/vesk/api/cli", nullptr, "", "-", "", ""},
      {kPost, "", "api/cli", nullptr, "", "-", "", ""},
      {kGet, "/vesk", "/vesk//", nullptr, "", "-", "", ""},
      {kGet, "/vesk", "/ves", nullptr, "", "-", "", ""},
      {kGet, "/vesk", "/vesk/assets/", nullptr, "", "-", "", ""},
      {kGet, "/vesk", "/vesk/assets/a/b.js", nullptr, "", "-", "", ""},
  };
  for (const Case& c : cases) {
    const Routed routed = routeOf(apiRoutes(), c.base, c.target, c.method);
    const std::string where = allowText(c.method) + " " + std::string(c.target);
    EXPECT_EQ(routed.methodFits ? routed.entry->start : nullptr, c.start) << where;
    EXPECT_EQ(allowText(routed.allowed), c.allow) << where;
    EXPECT_EQ(routed.pattern, c.pattern) << where;
    EXPECT_EQ(routed.id, c.id) << where;
    EXPECT_EQ(routed.entry ? routed.entry->metricsName : "", c.metrics) << where;
  }
}

TEST(RouteTable, EveryRouteIsCountedUnderItsLabel) {
  const std::vector<std::string_view> names = routeMetricNames();
  EXPECT_EQ(names, (std::vector<std::string_view>{"upload", "open", "open_key", "secret", "page", "asset", "health",
                                                   "ready", "metrics"}));
  Metrics metrics(names);
  for (const RouteEntry& route : apiRoutes()) metrics.request(route.metricsName, 0.002);
  metrics.request("no such route", 0.002);
  const std::string text = metrics.render(std::nullopt);
  const auto count = [&](std::string_view label) {
    const std::string name = "vesk_request_duration_seconds_count{route=\"" + std::string(label) + "\"} ";
    const std::size_t at = text.find(name);
    return at == std::string::npos ? -1 : std::stoi(text.substr(at + name.size()));
  };
  std::map<std::string_view, int> expected;
  for (const RouteEntry& route : apiRoutes()) ++expected[route.metricsName];
  for (const auto& [label, n] : expected) EXPECT_EQ(count(label), n) << label;
  EXPECT_EQ(count("metrics"), 0);
  EXPECT_EQ(count("other"), 1);
}

}  // namespace
}  // namespace vesk::server
