// The lifetime (expire), the not-before time (at) and the whole-seconds
// conversion.
#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "frontend/lifetime.hpp"

namespace vesk {
namespace {

// As nanoseconds this is 9223372036.854775807 s, or a little over 106751 days, the longest
// lifetime the tests expect to be accepted. The clock tests also use it as a count of seconds, to
// push a subtraction past 64 bits.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The units are in nanoseconds, the unit parseTTL returns, so an expected value can be written as
// a product such as 90 * kMinute.
constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kMinute = 60 * kSecond;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;

TEST(ParseTTL, Accepted) {
  struct Case {
    std::string_view text;
    std::int64_t nanos;
  };
  // Several rows sit on a limit: 106751 days is the last whole day count that fits in 64-bit
  // nanoseconds, and 2562047h47m16.854775807s is exactly kMax. Parts may come out of order or
  // repeat, so 30s1m is 90 s and 1h1h is two hours. What is left below a nanosecond is dropped, so
  // 1.9ns gives 1, and leading zeros do not count towards overflow.
  const Case cases[] = {
      // day form
      {"7d", 7 * kDay},
      {"  7d\n", 7 * kDay},
      {"\xe3\x80\x80+7d\xc2\xa0", 7 * kDay},  // U+3000 and U+00A0 around it
      {"+7d", 7 * kDay},
      {"007d", 7 * kDay},
      {"1d", kDay},
      {"106751d", 106751 * kDay},
      // duration form
      {"24h", 24 * kHour},
      {"1h30m", 90 * kMinute},
      {"1.5h", 90 * kMinute},
      {"90s", 90 * kSecond},
      {"1m30s", 90 * kSecond},
      {"30s1m", 90 * kSecond},
      {"1h1h", 2 * kHour},
      {"+5m", 5 * kMinute},
      {".5h", 30 * kMinute},
      {"1.h", kHour},
      {"1000000us", kSecond},
      {"1000000\xc2\xb5s", kSecond},  // MICRO SIGN
      {"1000000\xce\xbcs", kSecond},  // GREEK SMALL LETTER MU
      {"500ms", 500'000'000},
      {"1ns", 1},
      {"1.9ns", 1},
      {"1.5us", 1'500},
      {"0.000000001s", 1},
      {"0.0000000019s", 1},
      {"1.0000000001h", kHour + 360},
      {"00000000000000000000007d", 7 * kDay},
      {"0h0m1ns", 1},
      {"00000000000000000000001s", kSecond},
      {"1.00000000000000000000000000000000000001s", kSecond},
      // The fraction's share in double precision, not exactly: the exact
      // values would be 3427155347400 and 999999999.
      {"0.95198759650000h", 3'427'155'347'399},
      {"0.99999999999999999999s", kSecond},  // only 18 digits are taken
      {"0.33333333333333333333h", 1'200'000'000'000},
      {"\t1h\n", kHour},
      {"2562047h47m16.854775807s", kMax},
      {"9223372036854775807ns", kMax},
      {"9223372036.854775807s", kMax},
  };
  for (const Case& c : cases) {
    const auto got = parseTTL(c.text);
    // Stops the test here on a failure, because the next line reads the value, which a failed
    // result does not have.
    ASSERT_TRUE(got.has_value()) << quotedForm(c.text) << ": " << got.error().message;
    EXPECT_EQ(*got, c.nanos) << quotedForm(c.text);
  }
}

TEST(ParseTTL, Rejected) {
  // Both helpers take the value already in its quoted form, so each row spells out the escapes the
  // user would see: a tab inside the value is expected as a backslash and a t, not as a raw tab.
  const auto days = [](std::string_view q) { return "--expire: bad days value " + std::string(q); };
  const auto duration = [](std::string_view q) {
    return "--expire: " + std::string(q) + " is not a valid duration";
  };
  struct Case {
    std::string_view text;
    // The whole message, compared for equality, so a change of wording in the parser has to be
    // made here too.
    std::string message;
  };
  // The last character of the trimmed text decides which message comes: 12h1d ends in d and is a
  // bad days value, while 1d12h and 7D are bad durations. Zero and negative lifetimes are refused
  // in both forms, and 0.5ns counts as zero once its fraction is dropped. The rows for 106752d,
  // 9223372036854775808ns and 2562048h lie just past the largest span and must fail instead of
  // wrapping round.
  const Case cases[] = {
      // day form: the message quotes the trimmed value, d included
      {"0d", days("\"0d\"")},
      {"+0d", days("\"+0d\"")},
      {"-0d", days("\"-0d\"")},
      {"-1d", days("\"-1d\"")},
      {"1.5d", days("\"1.5d\"")},
      {"d", days("\"d\"")},
      {"+d", days("\"+d\"")},
      {"7dd", days("\"7dd\"")},
      {"7 d", days("\"7 d\"")},
      {" 7\td \n", days("\"7\\td\"")},
      {"1_000d", days("\"1_000d\"")},
      {"0x10d", days("\"0x10d\"")},
      {"++1d", days("\"++1d\"")},
      {"\xd9\xa1\x64", days("\"\xd9\xa1\x64\"")},  // a digit outside ASCII
      {"12h1d", days("\"12h1d\"")},
      {"106752d", days("\"106752d\"")},
      {"9223372036854775807d", days("\"9223372036854775807d\"")},
      {"9223372036854775808d", days("\"9223372036854775808d\"")},
      // duration form
      {"", duration("\"\"")},
      {" \n\t", duration("\"\"")},
      {"\xc2\xa0", duration("\"\"")},
      {"0", duration("\"0\"")},
      {"0s", duration("\"0s\"")},
      {"+0", duration("\"+0\"")},
      {"-0", duration("\"-0\"")},
      {"0.0h", duration("\"0.0h\"")},
      {"-5m", duration("\"-5m\"")},
      {"+", duration("\"+\"")},
      {"-", duration("\"-\"")},
      {"5", duration("\"5\"")},
      {"1h5", duration("\"1h5\"")},
      {".h", duration("\".h\"")},
      {".", duration("\".\"")},
      {"1.5.h", duration("\"1.5.h\"")},
      {"h", duration("\"h\"")},
      {"1d12h", duration("\"1d12h\"")},
      {"7D", duration("\"7D\"")},
      {"1H", duration("\"1H\"")},
      {"1hour", duration("\"1hour\"")},
      {"1h 30m", duration("\"1h 30m\"")},
      {"1h\xc2\xa0" "30m", duration("\"1h\\u00a030m\"")},
      {"1h-30m", duration("\"1h-30m\"")},
      {"1h+30m", duration("\"1h+30m\"")},
      {"--1h", duration("\"--1h\"")},
      {"1e3s", duration("\"1e3s\"")},
      {"1_000s", duration("\"1_000s\"")},
      {"0.5ns", duration("\"0.5ns\"")},
      {"0.1ns", duration("\"0.1ns\"")},
      {"1\xc2\xb5", duration("\"1\xc2\xb5\"")},
      {"1\xe2\x84\xa6s", duration("\"1\xe2\x84\xa6s\"")},  // OHM SIGN is no unit
      {"2562047h47m16.854775808s", duration("\"2562047h47m16.854775808s\"")},
      {"9223372036854775808ns", duration("\"9223372036854775808ns\"")},
      {"2562048h", duration("\"2562048h\"")},
      {"99999999999999999999h", duration("\"99999999999999999999h\"")},
      {"1h\xff", duration("\"1h\\xff\"")},
  };
  for (const Case& c : cases) {
    const auto got = parseTTL(c.text);
    ASSERT_FALSE(got.has_value()) << quotedForm(c.text);
    EXPECT_EQ(got.error().message, c.message) << quotedForm(c.text);
  }
}

// Pins the rounding of a conversion through double, which can land on the next second although the
// nanoseconds have not reached it. Integer division would fail the row at 2^24 s.
TEST(WholeSeconds, DoublePrecisionConversion) {
  struct Case {
    const char* name;
    std::int64_t nanos;
    std::int64_t seconds;
  };
  // Just below 2^24 s neighbouring doubles are about 1.9 ns apart, so a time 1 ns short of the
  // next second still stays below it and is cut to 16777215. From 2^24 s on the gap is about 3.7
  // ns, the nearest double to 16777216.999999999 is 16777217 itself, and cutting no longer brings
  // it back.
  const Case cases[] = {
      {"zero", 0, 0},
      {"one nanosecond", 1, 0},
      {"just under a second", 999'999'999, 0},
      {"one second", kSecond, 1},
      {"a day", kDay, 86'400},
      {"below 2^24 s stays exact", 16'777'215 * kSecond + 999'999'999, 16'777'215},
      {"at 2^24 s rounds up", 16'777'216 * kSecond + 999'999'999, 16'777'217},
      {"4660h20m15.999999999s", 16'777'215 * kSecond + 999'999'999, 16'777'215},
      {"4660h20m16.5s", 16'777'216 * kSecond + 500'000'000, 16'777'216},
      {"largest span", kMax, 9'223'372'036},
      {"negative truncates toward zero", -1'500'000'000, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(wholeSeconds(c.nanos), c.seconds) << c.name;
  // The same rounding from the text onwards: 4660 h and 20 min are 16777200 s, and 16.999999999 s
  // more gives the value that rounds up to 16777217.
  const auto ttl = parseTTL("4660h20m16.999999999s");
  ASSERT_TRUE(ttl.has_value());
  EXPECT_EQ(wholeSeconds(*ttl), 16'777'217);
}

TEST(ParseRfc3339, Accepted) {
  struct Case {
    std::string_view text;
    Instant want;
  };
  // Many rows name one instant, 1781514307, in different ways. An offset is subtracted from the
  // local time, so 11:05:07+02:00 and 08:35:07-00:30 both mean 09:05:07Z. Offsets of 24 hours or
  // 60 minutes are still taken, as are a one-digit hour and a comma before the fraction. Digits
  // after the ninth are cut, not rounded: 1234567899999 gives 123456789 ns, where rounding would
  // give 123456790.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", {0, 0}},
      {"1969-12-31T23:59:59Z", {-1, 0}},
      {"0000-01-01T00:00:00Z", {-62'167'219'200, 0}},
      {"9999-12-31T23:59:59.999999999Z", {253'402'300'799, 999'999'999}},
      {"2026-06-15T09:05:07Z", {1'781'514'307, 0}},
      {"2026-06-15T9:05:07Z", {1'781'514'307, 0}},
      {"2026-06-15T11:05:07+02:00", {1'781'514'307, 0}},
      {"2026-06-15T08:35:07-00:30", {1'781'514'307, 0}},
      {"2026-06-15T09:05:07-00:00", {1'781'514'307, 0}},
      {"2026-06-16T09:05:07+24:00", {1'781'514'307, 0}},
      {"2026-06-15T10:05:07+00:60", {1'781'514'307, 0}},
      {"2026-06-15T09:05:07.5Z", {1'781'514'307, 500'000'000}},
      {"2026-06-15T09:05:07,5Z", {1'781'514'307, 500'000'000}},
      {"2026-06-15T09:05:07.000000001Z", {1'781'514'307, 1}},
      {"2026-06-15T09:05:07,1234567899999Z", {1'781'514'307, 123'456'789}},
      {"2028-02-29T12:00:00Z", {1'835'438'400, 0}},
      {"2000-02-29T00:00:00Z", {951'782'400, 0}},
      {"2026-12-31T23:59:59Z", {1'798'761'599, 0}},
  };
  // Seconds and nanoseconds are compared apart, so a failure shows which half is wrong. In the row
  // before 1970 the seconds are negative and the nanoseconds stay 0.
  for (const Case& c : cases) {
    const auto got = parseRfc3339(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
    EXPECT_EQ(got->seconds, c.want.seconds) << c.text;
    EXPECT_EQ(got->nanos, c.want.nanos) << c.text;
  }
}

TEST(ParseRfc3339, RejectedWithReason) {
  struct Case {
    std::string_view text;
    std::string_view reason;  // after the quoted text and ": "
  };
  // The text is read from left to right, and the reason quotes what is left at the point where
  // reading stopped. In T123:00:00Z two digits are taken as the hour, so 3:00:00Z is what fails to
  // be a colon. A number that can be read but is too large or small gets a range message instead,
  // and the range for a day depends on month and year: 1900 has no 29 February, though 2000 above
  // has one.
  const Case cases[] = {
      {"", "the text ends where a four-digit year was due"},
      {"26-01-01T00:00:00Z", "cannot read \"26-01-01T00:00:00Z\" as a four-digit year"},
      {"2026/01/01T00:00:00Z", "cannot read \"/01/01T00:00:00Z\" as \"-\" after the year"},
      {"2026-1-01T00:00:00Z", "cannot read \"1-01T00:00:00Z\" as a two-digit month"},
      {"2026-13-01T00:00:00Z", "month 13 is out of range (01 to 12)"},
      {"2026-00-01T00:00:00Z", "month 00 is out of range (01 to 12)"},
      {"2026-01-00T00:00:00Z", "day 00 is out of range (01 to 31 in that month)"},
      {"2026-04-31T00:00:00Z", "day 31 is out of range (01 to 30 in that month)"},
      {"2026-02-29T00:00:00Z", "day 29 is out of range (01 to 28 in that month)"},
      {"1900-02-29T00:00:00Z", "day 29 is out of range (01 to 28 in that month)"},
      {"2026-01-01t00:00:00Z", "cannot read \"t00:00:00Z\" as \"T\" before the time"},
      {"2026-01-01 00:00:00Z", "cannot read \" 00:00:00Z\" as \"T\" before the time"},
      {"2026-01-01", "the text ends where \"T\" before the time was due"},
      {"2026-01-01T:00:00Z", "cannot read \":00:00Z\" as an hour"},
      {"2026-01-01T24:00:00Z", "hour 24 is out of range (0 to 23)"},
      {"2026-01-01T123:00:00Z", "cannot read \"3:00:00Z\" as \":\" after the hour"},
      {"2026-01-01T00:60:00Z", "minute 60 is out of range (00 to 59)"},
      {"2026-01-01T00:0:00Z", "cannot read \"0:00Z\" as a two-digit minute"},
      {"2026-01-01T00:00Z", "cannot read \"Z\" as \":\" after the minute"},
      {"2026-01-01T00:00:0Z", "cannot read \"0Z\" as a two-digit second"},
      {"2026-01-01T00:00:60Z", "second 60 is out of range (00 to 59)"},
      {"2026-01-01T00:00:00.Z", "cannot read \"Z\" as fraction digits after the decimal mark"},
      {"2026-01-01T00:00:00", "the text ends where a zone (\"Z\" or an offset such as +01:00) "
                              "was due"},
      {"2026-01-01T00:00:00z", "cannot read \"z\" as a zone (\"Z\" or an offset such as "
                               "+01:00)"},
      {"2026-01-01T00:00:00 Z", "cannot read \" Z\" as a zone (\"Z\" or an offset such as "
                                "+01:00)"},
      {"2026-01-01T00:00:00+0100", "cannot read \"00\" as \":\" in the zone offset"},
      {"2026-01-01T00:00:00+1:00", "cannot read \"1:00\" as a two-digit zone offset hour"},
      {"2026-01-01T00:00:00+25:00", "zone offset hour 25 is out of range (00 to 24)"},
      {"2026-01-01T00:00:00+00:61", "zone offset minute 61 is out of range (00 to 60)"},
      {"2026-01-01T00:00:00+01:0", "cannot read \"0\" as a two-digit zone offset minute"},
      {"2026-01-01T00:00:00Z ", "extra text \" \" after the zone"},
      {" 2026-01-01T00:00:00Z", "cannot read \" 2026-01-01T00:00:00Z\" as a four-digit year"},
      {"2026-01-01T00:00:00ZZ", "extra text \"Z\" after the zone"},
      {"2026-01-01T00:00:00+01:00[x]", "extra text \"[x]\" after the zone"},
      {"2026-01-01T00:00:00Z\n", "extra text \"\\n\" after the zone"},
  };
  for (const Case& c : cases) {
    const auto got = parseRfc3339(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    // The message opens with the whole input in quoted form, so a line feed at the end shows as an
    // escape both there and in the reason.
    EXPECT_EQ(got.error().message, quotedForm(c.text) + ": " + std::string(c.reason)) << c.text;
  }
}

WallClock fixedClock(Instant now) {
  // Captures the instant by value, because the clock is called after this function has returned
  // and its parameter is gone.
  return [now] { return now; };
}

TEST(NotBeforeDelay, FromAFixedClock) {
  constexpr Instant kNow{1'781'514'307, 0};  // 2026-06-15T09:05:07Z
  struct Case {
    const char* name;
    std::string_view at;
    Instant now;
    std::int64_t want;
  };
  // The delay is the time ahead cut to whole seconds, and never below zero. In the row where the
  // nanoseconds of now count, 08.1 less 07.2 is 0.9 s and gives 0; leaving them out would give 1.
  // Year 9999 is some 251 billion seconds ahead and is held to 9223372036, the whole seconds in
  // kMax nanoseconds. The last two rows put now at the ends of the 64-bit range, where a plain
  // subtraction of the seconds would overflow.
  const Case cases[] = {
      {"in the past", "2026-06-15T09:05:06Z", kNow, 0},
      {"exactly now", "2026-06-15T09:05:07Z", kNow, 0},
      {"0.9 s ahead", "2026-06-15T09:05:07.9Z", kNow, 0},
      {"1 s ahead", "2026-06-15T09:05:08Z", kNow, 1},
      {"90.9 s ahead", "2026-06-15T09:06:37.9Z", kNow, 90},
      {"nanoseconds of now count", "2026-06-15T09:05:08.1Z", Instant{1'781'514'307, 200'000'000},
       0},
      {"two days ahead", "2026-06-17T09:05:07Z", kNow, 172'800},
      {"offset applies", "2026-06-15T11:06:07+02:00", kNow, 60},
      {"year 9999 clamps", "9999-12-31T23:59:59Z", kNow, 9'223'372'036},
      {"year 0000 far behind", "0000-01-01T00:00:00Z", Instant{kMax, 0}, 0},
      {"year 9999 from far behind", "9999-12-31T23:59:59Z",
       Instant{std::numeric_limits<std::int64_t>::min(), 0}, 9'223'372'036},
  };
  for (const Case& c : cases) {
    const auto got = notBeforeDelay(c.at, fixedClock(c.now));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(NotBeforeDelay, EmptyAtNeverReadsTheClock) {
  int reads = 0;
  // Counts its calls through a reference, so the test can tell a clock that was never asked from
  // one whose answer made no difference.
  const WallClock counting = [&reads] {
    ++reads;
    return Instant{};
  };
  const auto got = notBeforeDelay("", counting);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 0);
  EXPECT_EQ(reads, 0);
}

TEST(NotBeforeDelay, MalformedAtIsPrefixed) {
  int reads = 0;
  const WallClock counting = [&reads] {
    ++reads;
    return Instant{};
  };
  // An offset without a colon is refused by the parser, and its message has to arrive whole behind
  // the name of the option.
  const auto got = notBeforeDelay("2026-01-01T00:00:00+0100", counting);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message,
            "--at: \"2026-01-01T00:00:00+0100\": cannot read \"00\" as \":\" in the zone offset");
  // A text that cannot be read fails before the clock is asked.
  EXPECT_EQ(reads, 0);
}

// The real clock, with a time written at run time 90.9 s ahead; a second of
// slack covers a slow machine between writing the time and reading the clock.
TEST(NotBeforeDelay, FromTheSystemClock) {
  const Instant now = systemClock()();
  std::int64_t nanos = now.nanos + 900'000'000;
  // The added 0.9 s can carry into the next second: with now at 0.3 s the sum is 1.2 s, so one
  // second moves over here and 0.2 s stays. The remainder must be taken after this line, or the
  // carry would be lost.
  auto seconds = static_cast<time_t>(now.seconds + 90 + nanos / kSecond);
  nanos %= kSecond;
  tm parts{};
  // Breaks the time down in UTC, which the Z written at the end of the text requires; local time
  // would shift the delay by the zone offset.
  ASSERT_NE(gmtime_r(&seconds, &parts), nullptr);
  char text[64];
  // The fields of tm count years from 1900 and months from 0, hence the two additions. The
  // nanoseconds are padded to nine digits, since 5 ns written as .5 would be read as half a
  // second.
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%09lldZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long long>(nanos));
  const auto got = notBeforeDelay(text, systemClock());
  ASSERT_TRUE(got.has_value()) << text << ": " << got.error().message;
  // The delay is 90.9 s less the time spent since now was read: 90 as long as that is at most 0.9
  // s, and 89 up to 1.9 s.
  EXPECT_GE(*got, 89) << text;
  EXPECT_LE(*got, 90) << text;
}

}  // namespace
}  // namespace vesk
