// Routing, the refusals' texts and the times in answers, which clients and
// people read.
#include <gtest/gtest.h>

#include "server/http/refusals.hpp"
#include "server/http/routes.hpp"
#include "server/time_text.hpp"

namespace vesk::server {
namespace {

TEST(Routes, NameEachAddressUnderTheBasePath) {
  struct Case {
    std::string_view base;
    std::string_view target;
    RouteKind kind;
    std::string_view pattern;
    std::string_view id;
  };
  const Case cases[] = {
      {"/vesk", "/vesk/api/cli", RouteKind::upload, "/vesk/api/cli", ""},
      {"/vesk", "/vesk/api/cli?x=1", RouteKind::upload, "/vesk/api/cli", ""},
      {"/vesk", "/vesk/api/open/abc", RouteKind::open, "/vesk/api/open/:id", "abc"},
      {"/vesk", "/vesk/api/open/", RouteKind::none, "-", ""},
      {"/vesk", "/vesk/api/open/a/b", RouteKind::none, "-", ""},
      {"/vesk", "/vesk/api/open/abc/key", RouteKind::openKey, "/vesk/api/open/:id/key", "abc"},
      {"/vesk", "/vesk/api/open//key", RouteKind::none, "-", ""},
      {"/vesk", "/vesk/api/open/a/b/key", RouteKind::none, "-", ""},
      {"/vesk", "/vesk/api/secret/abc", RouteKind::secret, "/vesk/api/secret/:id", "abc"},
      {"/vesk", "/vesk/api/secret/", RouteKind::none, "-", ""},
      {"/vesk", "/vesk/api/secret/a/key", RouteKind::none, "-", ""},
      {"/vesk", "/vesk/s/xyz", RouteKind::page, "/vesk/s/:id", "xyz"},
      {"/vesk", "/vesk/s/", RouteKind::page, "/vesk/s/:id", ""},
      {"/vesk", "/vesk/assets/viewer.js", RouteKind::script, "/vesk/assets/viewer.js", ""},
      {"/vesk", "/vesk/assets/viewer.css", RouteKind::style, "/vesk/assets/viewer.css", ""},
      {"/vesk", "/vesk/healthz", RouteKind::health, "/vesk/healthz", ""},
      {"/vesk", "/veskx/api/cli", RouteKind::none, "-", ""},
      {"/vesk", "/api/cli", RouteKind::none, "-", ""},
      {"/vesk", "http://host/vesk/api/cli", RouteKind::none, "-", ""},
      {"", "/api/cli", RouteKind::upload, "/api/cli", ""},
      {"", "/s/id", RouteKind::page, "/s/:id", "id"},
  };
  for (const Case& c : cases) {
    const Route route = routeOf(c.base, c.target);
    EXPECT_EQ(route.kind, c.kind) << c.target;
    EXPECT_EQ(route.pattern, c.pattern) << c.target;
    EXPECT_EQ(route.id, c.id) << c.target;
  }
}

TEST(Routes, IdsHaveOneShape) {
  EXPECT_TRUE(isIdShaped("AAAAAAAAAAAAAAAAAAAA-_"));
  for (const std::string_view bad : {"", "AAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAAAAA", "AAAAAAAAAAAAAAAAAAAA+/",
                                     "AAAAAAAAAAAAAAAAAAAA%2"}) {
    EXPECT_FALSE(isIdShaped(bad)) << bad;
  }
}

TEST(Refusals, SizesAndDurationsReadAsPeopleWriteThem) {
  const std::pair<std::uint64_t, std::string_view> sizes[] = {
      {0, "0 bytes"},       {1, "1 byte"},          {1023, "1023 bytes"},   {1024, "1 KiB"},
      {1536, "1.5 KiB"},    {64u << 20, "64 MiB"},  {(134u << 20) + 5, "134.0 MiB"}, {3u << 30, "3 GiB"},
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(sizeText(bytes), text) << bytes;
  const std::pair<std::int64_t, std::string_view> durations[] = {
      {1, "1 second"}, {90, "1 minute 30 seconds"}, {3600, "1 hour"}, {30 * 86400, "30 days"},
      {86400 + 7200, "1 day 2 hours"},
  };
  for (const auto& [seconds, text] : durations) EXPECT_EQ(durationText(seconds), text) << seconds;
}

TEST(Refusals, BodyIsJsonWithSentenceAndCode) {
  EXPECT_EQ(refusalBody(refusals::notYet("2026-12-21T08:00:00Z")),
            R"({"error":"this secret cannot be opened before 2026-12-21T08:00:00Z","code":"not_yet",)"
            R"("available_at":"2026-12-21T08:00:00Z"})");
  // A name from the request passes through escaped.
  EXPECT_EQ(refusalBody(refusals::duplicateMember("a\"b\n")),
            R"({"error":"the upload names a\"b\u000a twice; give it once","code":"bad_upload"})");
  EXPECT_EQ(refusals::uploadTooLarge(134u << 20, 64u << 20).message,
            "the secret is about 134 MiB once sealed; this service accepts at most 64 MiB");
}

// A not-before time shows the second from which the secret opens, an
// expiry the second from which it is gone; times before 1970 too.
TEST(TimeText, WholeSecondsRoundTowardsWhatTheTimeMeans) {
  struct Case {
    std::int64_t millis;
    std::string_view next;
    std::string_view containing;
  };
  const Case cases[] = {
      {1'797'415'200'000, "2026-12-16T10:00:00Z", "2026-12-16T10:00:00Z"},
      {1'797'415'200'001, "2026-12-16T10:00:01Z", "2026-12-16T10:00:00Z"},
      {1'797'415'200'999, "2026-12-16T10:00:01Z", "2026-12-16T10:00:00Z"},
      {-1, "1970-01-01T00:00:00Z", "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339Seconds(c.millis), c.next) << c.millis;
    EXPECT_EQ(rfc3339Seconds(c.millis, Second::containing), c.containing) << c.millis;
  }
  EXPECT_EQ(rfc3339Millis(-1), "1969-12-31T23:59:59.999Z");
}

}  // namespace
}  // namespace vesk::server
