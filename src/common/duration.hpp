// Spans of time written as text, read alike by vesk (its lifetime) and by
// vesk-server (its longest lifetime and its sweep interval): either groups
// of a number and a unit such as "1h30m", "1.5h" or "500ms", or a whole
// number of days written "7d". Each caller trims, bounds and words its
// refusals itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk {

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;

struct DurationReading {
  // The text ends in a lower-case "d", which selects the day form; the
  // duration form has no day unit.
  bool dayForm = false;
  // The span in nanoseconds, or nullopt when the text is malformed, carries
  // a minus sign, or gives a span past the signed 64-bit range of
  // nanoseconds. The day form gives at least one day; the duration form may
  // give 0 ("0s", "0.1ns"), which the caller refuses if it must.
  std::optional<std::int64_t> nanos;
};

// Reads the text as it stands, without trimming it.
// Day form: an optional "+" or "-", ASCII digits, then "d"; a count below 1
// is refused. Duration form: an optional "+" or "-", then one or more groups
// of an integer part and an optional fraction after a point (at least one
// digit in all), directly followed by one of the units ns, us, µs (U+00B5 or
// U+03BC), ms, s, m, h. A fraction's share of its unit is computed in double
// precision and truncated to whole nanoseconds.
DurationReading readDuration(std::string_view text);

}  // namespace vesk
