// Ids' shape, the refusals' texts and the times in answers, which clients and
// people read.
#include <gtest/gtest.h>

#include "common/sealed_blob.hpp"
#include "sealing/sealing.hpp"
#include "server/api/refusals.hpp"
#include "server/api/routes.hpp"
#include "server/time_text.hpp"
#include "../support/temp_dir.hpp"

namespace vesk::server {
namespace {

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
}

// vesk prints a refused upload's body as it comes, so these sentences are
// what its users read: each names the vesk option, variable or file that
// mends it. Status and code stay what clients decide by.
TEST(Refusals, SayWhatAVeskUserCanDo) {
  struct Case {
    Refusal refusal;
    int status;
    std::string_view code;
    std::string_view message;
  };
  const Case cases[] = {
      {refusals::tokenRequired(), 401, "token_required",
       "this service takes uploads only with a token: give vesk one with -token, VESK_TOKEN or the file "
       "~/.config/vesk/token (other clients send the header Authorization: Bearer TOKEN)"},
      {refusals::tokenNotAccepted(), 401, "token_not_accepted",
       "this token is not accepted by this service: vesk takes it from -token, else VESK_TOKEN, else the file "
       "~/.config/vesk/token; check the one that is set first"},
      {refusals::noViews(), 400, "bad_upload", "max_views must be at least 1 (vesk -views)"},
      {refusals::noLifetime(), 400, "bad_upload", "expires_in must be at least 1 second (vesk -expire)"},
      {refusals::lifetimeTooLong(30 * 86400), 400, "bad_upload",
       "the lifetime is longer than this service allows: expires_in (vesk -expire) may be at most 2592000 "
       "seconds (30 days)"},
      {refusals::negativeDelay(), 400, "bad_upload", "available_in (vesk -at) must not be negative"},
      {refusals::availableAfterExpiry(), 400, "bad_upload",
       "the secret would expire before it becomes available: available_in must be less than expires_in (with "
       "vesk, give an -expire lifetime that reaches past the -at time)"},
      // A 70 MiB file travels in base64: about 93 MiB once sealed.
      {refusals::uploadTooLarge((70u << 20) / 3 * 4, 64u << 20), 413, "too_large",
       "the secret is about 93.3 MiB once sealed; this service accepts at most 64 MiB once sealed, which holds "
       "a file of up to 47.9 MiB"},
      {refusals::secretTooLarge(1024), 413, "too_large",
       "the secret is more than 1 KiB once sealed; this service accepts at most 1 KiB once sealed, which holds a "
       "file of up to 534 bytes"},
      // Below what an empty file with a long name takes, no file is promised.
      {refusals::secretTooLarge(300), 413, "too_large",
       "the secret is more than 300 bytes once sealed; this service accepts at most 300 bytes once sealed"},
      {refusals::notFound(), 404, "not_found",
       "there is nothing at this address; check that it names the service with its base path (vesk -url or "
       "VESK_URL, or the link given to vesk-open)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.refusal.status, c.status) << c.message;
    EXPECT_EQ(c.refusal.code, c.code) << c.message;
    EXPECT_EQ(c.refusal.message, c.message);
  }
}

// The largest file stated is the one that fits: built as the sender builds
// it, with a name of the longest allowed, it is sealed within the limit,
// and one byte more is not.
TEST(Refusals, LargestFileIsTheOneThatFits) {
  const test::TempDir dir;
  const std::string name(kFileNameAllowance, 'n');
  const auto sealedSize = [&](std::uint64_t bytes) {
    const std::string path = dir.write(name, std::string(bytes, 'x'));
    auto payload = buildPayload(path);
    EXPECT_TRUE(payload) << payload.error().message;
    return payload ? payload->text().size() + kSealedOverhead : 0;
  };
  for (const std::uint64_t limit : {309u, 310u, 1024u, 4096u, 4097u, 4098u, 4099u, 100000u}) {
    const auto file = largestFile(limit);
    ASSERT_TRUE(file) << limit;
    EXPECT_LE(sealedSize(*file), limit) << limit;
    EXPECT_GT(sealedSize(*file + 1), limit) << limit;
  }
  EXPECT_FALSE(largestFile(308));
  // The default limit: three quarters of it, less the framing.
  EXPECT_EQ(largestFile(64u << 20), 50331414u);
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
