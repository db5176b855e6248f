// The reader's contract with its two callers, the client's lifetime and the
// server's settings; the forms themselves are pinned by the lifetime tests.
#include "common/duration.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace vesk {
namespace {

TEST(ReadDuration, FormAndSpan) {
  struct Case {
    std::string_view text;
    bool dayForm;
    std::optional<std::int64_t> nanos;
  };
  const Case cases[] = {
      {"1h30m", false, 5'400 * kNanosPerSecond},
      {"30d", true, 30 * kNanosPerDay},
      // Zero is a span; whether it is enough is the caller's call.
      {"0s", false, 0},
      {"0.1ns", false, 0},
      {"-0s", false, std::nullopt},
      {"0d", true, std::nullopt},
      {"106752d", true, std::nullopt},  // past the signed 64-bit range of nanoseconds
      {"7D", false, std::nullopt},
      // Nothing is trimmed: each caller decides whether blanks are allowed.
      {" 1h", false, std::nullopt},
      {"1d ", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const DurationReading got = readDuration(c.text);
    EXPECT_EQ(got.dayForm, c.dayForm) << '"' << c.text << '"';
    EXPECT_EQ(got.nanos, c.nanos) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace vesk
