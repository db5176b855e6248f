// The lifetime and not-before parsers. Both read bytes explicitly, with no
// locale-dependent calls, and never accept more than their forms allow.
#include "frontend/lifetime.hpp"

#include <time.h>

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "common/text.hpp"

namespace vesk {

namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kNanosPerDay = 86'400 * kNanosPerSecond;
// The most days whose span still fits in a signed 64-bit count of nanoseconds.
constexpr std::int64_t kMaxDays = kMaxInt64 / kNanosPerDay;

std::string badDays(std::string_view value) {
  return "--expire: bad days value " + quotedForm(value);
}
std::string badDuration(std::string_view value) {
  return "--expire: " + quotedForm(value) + " is not a valid duration";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

Result<std::int64_t> parseDays(std::string_view value) {
  std::string_view count = value.substr(0, value.size() - 1);
  bool negative = false;
  if (!count.empty() && (count[0] == '+' || count[0] == '-')) {
    negative = count[0] == '-';
    count.remove_prefix(1);
  }
  if (count.empty()) return fail(badDays(value));
  for (char c : count) {
    if (!isDigit(c)) return fail(badDays(value));
  }
  // Any negative count is below 1, and any positive one past kMaxDays does
  // not fit as nanoseconds, so the exact value only matters up to there.
  std::int64_t days = 0;
  const auto [end, error] = std::from_chars(count.data(), count.data() + count.size(), days);
  if (error != std::errc() || end != count.data() + count.size()) return fail(badDays(value));
  if (negative || days < 1 || days > kMaxDays) return fail(badDays(value));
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
// for a malformed value or a total past the signed 64-bit range; the caller
// rejects zero and negative totals.
std::optional<std::int64_t> parseDurationTotal(std::string_view s, bool& negative) {
  negative = false;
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
  return total;
}

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto yearOfEra = static_cast<unsigned>(year - era * 400);
  const unsigned shiftedMonth = month > 2 ? month - 3 : month + 9;
  const unsigned dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
  const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146'097 + static_cast<std::int64_t>(dayOfEra) - 719'468;
}

bool isLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int daysInMonth(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads the date-time form field by field; every failure names the whole
// text and says what went wrong where.
class TimeReader {
 public:
  explicit TimeReader(std::string_view text) : text_(text) {}

  // Reads exactly `count` digits, or 1 to `count` when `atLeastOne`.
  std::optional<int> digits(std::size_t count, std::string_view element, bool atLeastOne = false) {
    std::size_t n = 0;
    int value = 0;
    while (n < count && pos_ + n < text_.size() && isDigit(text_[pos_ + n])) {
      value = value * 10 + (text_[pos_ + n] - '0');
      ++n;
    }
    if (n == count || (atLeastOne && n > 0)) {
      written_ = text_.substr(pos_, n);
      pos_ += n;
      return value;
    }
    cannotRead(element);
    return std::nullopt;
  }

  // Reads a field as digits() does and checks that its value lies between
  // `lowest` and `highest`; `bounds` words that range for the reason.
  std::optional<int> field(std::size_t count, std::string_view element, std::string_view name,
                           int lowest, int highest, std::string_view bounds,
                           bool atLeastOne = false) {
    const auto value = digits(count, element, atLeastOne);
    if (!value) return std::nullopt;
    if (*value < lowest || *value > highest) {
      outOfRange(name, bounds);
      return std::nullopt;
    }
    return value;
  }

  bool literal(char c, std::string_view element) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    cannotRead(element);
    return false;
  }

  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool peekDigit() const { return pos_ < text_.size() && isDigit(text_[pos_]); }
  void skip() { ++pos_; }
  bool atEnd() const { return pos_ == text_.size(); }
  std::string_view rest() const { return text_.substr(pos_); }
  // The digits of the field read last, as written.
  std::string_view written() const { return written_; }

  void cannotRead(std::string_view element) {
    if (atEnd()) {
      reason_ = prefix() + "the text ends where " + std::string(element) + " was due";
    } else {
      reason_ = prefix() + "cannot read " + quotedForm(rest()) + " as " + std::string(element);
    }
  }
  void outOfRange(std::string_view field, std::string_view bounds) {
    reason_ = prefix() + std::string(field) + " " + std::string(written_) +
              " is out of range (" + std::string(bounds) + ")";
  }
  void leftOver() { reason_ = prefix() + "extra text " + quotedForm(rest()) + " after the zone"; }

  const std::string& reason() const { return reason_; }

 private:
  std::string prefix() const { return quotedForm(text_) + ": "; }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view written_;
  std::string reason_;
};

}  // namespace

Result<std::int64_t> parseTTL(std::string_view text) {
  const std::string_view value = trimSpace(text);
  if (!value.empty() && value.back() == 'd') return parseDays(value);
  bool negative = false;
  const auto total = parseDurationTotal(value, negative);
  if (!total || negative || *total < 1) return fail(badDuration(value));
  return *total;
}

Result<Instant> parseRfc3339(std::string_view text) {
  TimeReader r(text);
  const auto failed = [&r] { return fail(r.reason()); };

  const auto year = r.digits(4, "a four-digit year");
  if (!year) return failed();
  if (!r.literal('-', "\"-\" after the year")) return failed();
  const auto month = r.field(2, "a two-digit month", "month", 1, 12, "01 to 12");
  if (!month) return failed();
  if (!r.literal('-', "\"-\" after the month")) return failed();
  const int lastDay = daysInMonth(*year, *month);
  const auto day = r.field(2, "a two-digit day", "day", 1, lastDay,
                           "01 to " + std::to_string(lastDay) + " in that month");
  if (!day) return failed();
  if (!r.literal('T', "\"T\" before the time")) return failed();
  const auto hour = r.field(2, "an hour", "hour", 0, 23, "0 to 23", true);
  if (!hour) return failed();
  if (!r.literal(':', "\":\" after the hour")) return failed();
  const auto minute = r.field(2, "a two-digit minute", "minute", 0, 59, "00 to 59");
  if (!minute) return failed();
  if (!r.literal(':', "\":\" after the minute")) return failed();
  const auto second = r.field(2, "a two-digit second", "second", 0, 59, "00 to 59");
  if (!second) return failed();

  std::int32_t nanos = 0;
  if (r.peek('.') || r.peek(',')) {
    r.skip();
    if (!r.peekDigit()) {
      r.cannotRead("fraction digits after the decimal mark");
      return failed();
    }
    // The first nine digits are the nanoseconds; later ones are ignored.
    int taken = 0;
    while (r.peekDigit()) {
      const auto digit = r.digits(1, "a fraction digit");
      if (taken < 9) {
        nanos = nanos * 10 + *digit;
        ++taken;
      }
    }
    for (; taken < 9; ++taken) nanos *= 10;
  }

  std::int64_t offsetSeconds = 0;
  const std::string_view zoneElement = "a zone (\"Z\" or an offset such as +01:00)";
  if (r.peek('Z')) {
    r.skip();
  } else if (r.peek('+') || r.peek('-')) {
    const bool west = r.peek('-');
    r.skip();
    const auto offsetHour =
        r.field(2, "a two-digit zone offset hour", "zone offset hour", 0, 24, "00 to 24");
    if (!offsetHour) return failed();
    if (!r.literal(':', "\":\" in the zone offset")) return failed();
    const auto offsetMinute =
        r.field(2, "a two-digit zone offset minute", "zone offset minute", 0, 60, "00 to 60");
    if (!offsetMinute) return failed();
    offsetSeconds = (*offsetHour * 3'600 + *offsetMinute * 60) * (west ? -1 : 1);
  } else {
    r.cannotRead(zoneElement);
    return failed();
  }
  if (!r.atEnd()) {
    r.leftOver();
    return failed();
  }

  const std::int64_t days =
      daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  const std::int64_t seconds =
      days * 86'400 + *hour * 3'600 + *minute * 60 + *second - offsetSeconds;
  return Instant{seconds, nanos};
}

std::int64_t wholeSeconds(std::int64_t nanos) {
  const std::int64_t q = nanos / kNanosPerSecond;
  const std::int64_t r = nanos - q * kNanosPerSecond;
  // Double precision on purpose: from 2^24 seconds on, a remainder close to a
  // full second rounds the sum up, and the service expects exactly that count.
  const double x = static_cast<double>(q) + static_cast<double>(r) / 1e9;
  return static_cast<std::int64_t>(x);
}

Clock systemClock() {
  return [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return Instant{static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec)};
  };
}

Result<std::int64_t> notBeforeDelay(std::string_view at, const Clock& clock) {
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
