// The duration and day forms. Bytes are read explicitly, with no
// locale-dependent calls, and nothing beyond the forms is accepted.
#include "common/duration.hpp"

#include <array>
#include <charconv>
#include <limits>

namespace vesk {
namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
// The most days whose span still fits in a signed 64-bit count of nanoseconds.
constexpr std::int64_t kMaxDays = kMaxInt64 / kNanosPerDay;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::int64_t> readDays(std::string_view value) {
  std::string_view count = value.substr(0, value.size() - 1);
  bool negative = false;
  if (!count.empty() && (count[0] == '+' || count[0] == '-')) {
    negative = count[0] == '-';
    count.remove_prefix(1);
  }
  if (count.empty()) return std::nullopt;
  for (char c : count) {
    if (!isDigit(c)) return std::nullopt;
  }
  // Any negative count is below 1, and any positive one past kMaxDays does
  // not fit as nanoseconds, so the exact value only matters up to there.
  std::int64_t days = 0;
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), days);
  if (error != std::errc() || end != count.data() + count.size()) return std::nullopt;
  if (negative || days < 1 || days > kMaxDays) return std::nullopt;
  return days * kNanosPerDay;
}

struct Unit {
  std::string_view name;
  std::int64_t nanos;
};
constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 MICRO SIGN
    {"\xCE\xBCs", 1'000},  // U+03BC GREEK SMALL LETTER MU
    {"ms", 1'000'000},
    {"s", kNanosPerSecond},
    {"m", 60 * kNanosPerSecond},
    {"h", 3'600 * kNanosPerSecond},
}};

// The duration form: a sign, then groups of number and unit. Returns nullopt
// for a malformed value, a minus sign or a total past the signed 64-bit range.
std::optional<std::int64_t> readGroups(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;

  std::int64_t total = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (!isDigit(s[pos]) && s[pos] != '.') return std::nullopt;

    // Integer part; anything past the signed 64-bit range cannot give a
    // total that fits.
    std::int64_t whole = 0;
    bool wholeTooLarge = false;
    std::size_t digits = 0;
    for (; pos < s.size() && isDigit(s[pos]); ++pos, ++digits) {
      if (wholeTooLarge) continue;
      if (__builtin_mul_overflow(whole, 10, &whole) ||
          __builtin_add_overflow(whole, s[pos] - '0', &whole)) {
        wholeTooLarge = true;
      }
    }

    // Fraction part: digits are taken while f stays within 2^63, and the
    // share uses the power of ten built up in double precision, so that the
    // truncated result is fixed to the last nanosecond.
    std::uint64_t fraction = 0;
    double scale = 1.0;
    bool hasFraction = false;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      hasFraction = true;
      bool stopped = false;
      for (; pos < s.size() && isDigit(s[pos]); ++pos, ++digits) {
        if (stopped) continue;
        if (fraction > 922'337'203'685'477'580u) {
          stopped = true;
          continue;
        }
        const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s[pos] - '0');
        if (next > (std::uint64_t{1} << 63)) {
          stopped = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
    }
    if (digits == 0) return std::nullopt;  // a lone point is no number

    const std::size_t unitStart = pos;
    while (pos < s.size() && !isDigit(s[pos]) && s[pos] != '.') ++pos;
    const std::string_view unitName = s.substr(unitStart, pos - unitStart);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unitName) unit = &candidate;
    }
    if (unit == nullptr) return std::nullopt;

    if (wholeTooLarge) return std::nullopt;
    std::int64_t value = 0;
    if (__builtin_mul_overflow(whole, unit->nanos, &value)) return std::nullopt;
    if (hasFraction) {
      const double share =
          static_cast<double>(fraction) * (static_cast<double>(unit->nanos) / scale);
      // share < unit->nanos, so the conversion cannot leave the range.
      if (__builtin_add_overflow(value, static_cast<std::int64_t>(share), &value)) {
        return std::nullopt;
      }
    }
    if (__builtin_add_overflow(total, value, &total)) return std::nullopt;
  }
  // Every group is at least zero, so a minus sign can only make the total
  // negative or a negative zero: neither is a span.
  if (negative) return std::nullopt;
  return total;
}

}  // namespace

DurationReading readDuration(std::string_view text) {
  if (!text.empty() && text.back() == 'd') return {true, readDays(text)};
  return {false, readGroups(text)};
}

}  // namespace vesk
