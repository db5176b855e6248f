// The lifetime parser against a plain model of the day and duration forms:
// same verdict, same value, same message; an accepted value is within
// 1 ns .. 2^63-1 ns and comes back the same when written out again.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "frontend/lifetime.hpp"
#include "reference.hpp"

namespace {

using vesk::fuzz::Int128;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kDay = 86'400'000'000'000;

bool digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::int64_t> dayForm(std::string_view value) {
  std::string_view count = value.substr(0, value.size() - 1);
  if (!count.empty() && (count[0] == '+' || count[0] == '-')) {
    if (count[0] == '-') {
      // No negative count is at least 1; only the syntax is left to check.
      return std::nullopt;
    }
    count.remove_prefix(1);
  }
  if (count.empty()) return std::nullopt;
  Int128 days = 0;
  for (char c : count) {
    if (!digit(c)) return std::nullopt;
    if (days <= kMax) days = days * 10 + (c - '0');
  }
  // Counts past what fits as nanoseconds are turned away like other bad ones.
  if (days < 1 || days * kDay > kMax) return std::nullopt;
  return static_cast<std::int64_t>(days * kDay);
}

std::optional<std::int64_t> durationForm(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  struct Unit {
    std::string_view name;
    std::int64_t nanos;
  };
  static constexpr Unit kUnits[] = {{"ns", 1},
                                    {"us", 1'000},
                                    {"\xC2\xB5s", 1'000},
                                    {"\xCE\xBCs", 1'000},
                                    {"ms", 1'000'000},
                                    {"s", 1'000'000'000},
                                    {"m", 60'000'000'000},
                                    {"h", 3'600'000'000'000}};
  Int128 total = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    Int128 whole = 0;
    while (pos < s.size() && digit(s[pos])) {
      if (whole <= kMax) whole = whole * 10 + (s[pos] - '0');
      ++pos;
    }
    std::uint64_t f = 0;
    // 10^k as a running product in double precision, one factor per digit
    // taken. Leading zeros keep f at 0, so k has no bound; past 10^22 the
    // product is no longer exact and this is the rounding the share uses.
    double power = 1.0;
    bool taking = true;
    bool point = false;
    if (pos < s.size() && s[pos] == '.') {
      point = true;
      ++pos;
      while (pos < s.size() && digit(s[pos])) {
        const auto d = static_cast<std::uint64_t>(s[pos] - '0');
        if (f > 922'337'203'685'477'580u) taking = false;
        if (taking && f * 10 + d > (std::uint64_t{1} << 63)) taking = false;
        if (taking) {
          f = f * 10 + d;
          power *= 10;
        }
        ++pos;
      }
    }
    const std::size_t digits = pos - start - (point ? 1 : 0);
    if (digits == 0) return std::nullopt;
    const std::size_t unitStart = pos;
    while (pos < s.size() && !digit(s[pos]) && s[pos] != '.') ++pos;
    const std::string_view name = s.substr(unitStart, pos - unitStart);
    std::int64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == name) unit = u.nanos;
    }
    if (unit == 0) return std::nullopt;
    const double share = static_cast<double>(f) * (static_cast<double>(unit) / power);
    total += whole * unit + static_cast<Int128>(std::trunc(share));
    if (total > kMax) return std::nullopt;
  }
  if (negative || total < 1) return std::nullopt;
  return static_cast<std::int64_t>(total);
}

[[noreturn]] void fault(const char* what, std::string_view input) {
  std::fprintf(stderr, "duration: %s for %s\n", what, vesk::quotedForm(input).c_str());
  std::abort();
}

// The value written with the largest units: 2562047h47m16.854775807s.
std::string hoursMinutesSeconds(std::int64_t nanos) {
  const std::int64_t seconds = nanos / 1'000'000'000;
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, "%09lld",
                static_cast<long long>(nanos % 1'000'000'000));
  return std::to_string(seconds / 3600) + "h" + std::to_string(seconds / 60 % 60) + "m" +
         std::to_string(seconds % 60) + "." + fraction + "s";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view value = vesk::fuzz::trimmed(input);
  const bool days = !value.empty() && value.back() == 'd';
  const std::optional<std::int64_t> want = days ? dayForm(value) : durationForm(value);

  const auto got = vesk::parseTTL(input);
  if (got.has_value() != want.has_value()) fault("accepts where the model rejects, or back", input);
  if (!got) {
    const std::string message = days ? "--expire: bad days value " + vesk::quotedForm(value)
                                     : "--expire: " + vesk::quotedForm(value) +
                                           " is not a valid duration";
    if (got.error().message != message) fault("gives another message than the model", input);
    return 0;
  }
  if (*got != *want) fault("reads another value than the model", input);
  if (*got < 1) fault("accepts a lifetime that is not positive", input);

  for (const std::string& again :
       {std::to_string(*got) + "ns", hoursMinutesSeconds(*got), " " + hoursMinutesSeconds(*got) + "\n"}) {
    const auto back = vesk::parseTTL(again);
    if (!back || *back != *got) fault("does not read its value back", again);
  }
  if (*got % kDay == 0) {
    const auto back = vesk::parseTTL(std::to_string(*got / kDay) + "d");
    if (!back || *back != *got) fault("does not read a whole number of days back", input);
  }
  return 0;
}
