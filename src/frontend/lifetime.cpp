// The lifetime and not-before parsers. Both read bytes explicitly, with no
// locale-dependent calls, and never accept more than their forms allow; the
// duration and day forms themselves are read in common/duration.
#include "frontend/lifetime.hpp"

#include <time.h>

#include <limits>
#include <optional>
#include <string>

#include "common/duration.hpp"
#include "common/text.hpp"

namespace vesk {

namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();

std::string badDays(std::string_view value) {
  return "--expire: bad days value " + quotedForm(value);
}
std::string badDuration(std::string_view value) {
  return "--expire: " + quotedForm(value) + " is not a valid duration";
}

}  // namespace

Result<std::int64_t> parseTTL(std::string_view text) {
  const std::string_view value = trimSpace(text);
  // The same reader serves vesk-server's settings; the trimming, the bound
  // and the two messages are the lifetime's own.
  const DurationReading reading = readDuration(value);
  if (!reading.nanos || *reading.nanos < 1) {
    return fail(reading.dayForm ? badDays(value) : badDuration(value));
  }
  return *reading.nanos;
}

std::int64_t wholeSeconds(std::int64_t nanos) {
  const std::int64_t q = nanos / kNanosPerSecond;
  const std::int64_t r = nanos - q * kNanosPerSecond;
  // Double precision on purpose: from 2^24 seconds on, a remainder close to a
  // full second rounds the sum up, and the service expects exactly that count.
  const double x = static_cast<double>(q) + static_cast<double>(r) / 1e9;
  return static_cast<std::int64_t>(x);
}

WallClock systemClock() {
  return [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Instant{static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec)};
  };
}

Result<std::int64_t> notBeforeDelay(std::string_view at, const WallClock& clock) {
  if (at.empty()) return 0;
  const auto instant = parseRfc3339(at);
  if (!instant) return fail("--at: " + instant.error().message);
  const Instant now = clock();
  // The difference may pass the signed 64-bit range of nanoseconds (a clock
  // far off, or a time centuries ahead), so it is formed wider and clamped.
  __extension__ typedef __int128 Wide;
  const Wide span = (static_cast<Wide>(instant->seconds) - now.seconds) * kNanosPerSecond +
                    (instant->nanos - now.nanos);
  if (span <= 0) return 0;
  if (span > kMaxInt64) return wholeSeconds(kMaxInt64);
  return wholeSeconds(static_cast<std::int64_t>(span));
}

}  // namespace vesk
