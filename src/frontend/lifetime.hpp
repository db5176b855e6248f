// The lifetime (option expire) and the not-before time (option at), and the
// conversion of spans to whole seconds. Private to frontend.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/duration.hpp"
#include "common/failure.hpp"
#include "common/rfc3339.hpp"

namespace vesk {

// Validates option expire and returns the lifetime in nanoseconds (> 0).
// Failures: "--expire: bad days value %q", "--expire: %q is not a valid duration".
Result<std::int64_t> parseTTL(std::string_view text);

// Whole seconds of a span of nanoseconds: q + r/1e9 in double precision,
// truncated toward zero.
std::int64_t wholeSeconds(std::int64_t nanos);

// Reads the wall clock. Tests hand in a fixed one.
using WallClock = std::function<Instant()>;
WallClock systemClock();

// The not-before delay in whole seconds for option at: 0 when `at` is empty
// (the clock is then not read), else measured from one reading of `clock`.
// Failure: "--at: " and the parser's reason.
Result<std::int64_t> notBeforeDelay(std::string_view at, const WallClock& clock);

}  // namespace vesk
