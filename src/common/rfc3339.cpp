// RFC 3339 times read and written with explicit byte checks, never with
// locale- or zone-dependent library calls.
#include "common/rfc3339.hpp"

#include <chrono>
#include <optional>
#include <string>

#include "common/text.hpp"

namespace vesk {
namespace {

// Parses a date-time text into an Instant and formats seconds since 1970 back into a UTC date and
// time. parseRfc3339 drives one TimeReader from left to right; its reading steps share a position
// that moves only past what was accepted, so the calls must follow the order of the text. A failed
// step stores a reason in the reader and yields an empty or false result, and the parser returns
// that reason at once. Formatting goes the other way, splitting the seconds into a day and a time
// of day and padding each number to its width.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Days in a month of the proleptic Gregorian calendar.
int daysInMonth(int year, int month) {
  const std::chrono::year_month_day_last last{
      std::chrono::year{year}, std::chrono::month_day_last{std::chrono::month{static_cast<unsigned>(month)}}};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

// Reads the date-time form field by field; every failure names the whole
// text and says what went wrong where.
class TimeReader {
 public:
  explicit TimeReader(std::string_view text) : text_(text) {}

  // Reads exactly `count` digits, or 1 to `count` when `atLeastOne`.
  std::optional<int> digits(std::size_t count, std::string_view element, bool atLeastOne = false) {
    // Digits are counted ahead of pos_, which moves only on success, so a failure quotes the field
    // from its first digit. With count 2, "1x" stops at n = 1 and is refused, unless atLeastOne is
    // set. Digits beyond count stay unread for the next step to judge.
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
      // digits() has just set written_, so the reason shows the field as typed, leading zeros
      // included.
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
  // Call only after a successful peek: atEnd() tests for equality and rest() takes a substring at
  // pos_, so the position must not pass the end.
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

  // A view into the caller's text, as is written_, so that text must outlive the reader; reason_
  // owns its characters.
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view written_;
  std::string reason_;
};

// Collects digits from the lowest up, then emits them in reverse: 7 at width 2 is stored as '7',
// '0' and comes out as "07". Values wider than `width` are written in full. Expects a value of
// zero or more.
void appendDigits(std::string& out, long long value, int width) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || count < width);
  while (count > 0) out += digits[--count];
}

}  // namespace

Result<Instant> parseRfc3339(std::string_view text) {
  TimeReader r(text);
  const auto failed = [&r] { return fail(r.reason()); };

  const auto year = r.digits(4, "a four-digit year");
  if (!year) return failed();
  if (!r.literal('-', "\"-\" after the year")) return failed();
  const auto month = r.field(2, "a two-digit month", "month", 1, 12, "01 to 12");
  if (!month) return failed();
  if (!r.literal('-', "\"-\" after the month")) return failed();
  // Needs the month already checked to be 1 to 12. February gives 28 for 2026 and 29 for 2028.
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
    // Without this check, a bare decimal mark would pass as a fraction of zero.
    if (!r.peekDigit()) {
      r.cannotRead("fraction digits after the decimal mark");
      return failed();
    }
    // The first nine digits are the nanoseconds; later ones are ignored.
    int taken = 0;
    while (r.peekDigit()) {
      const auto digit = r.digits(1, "a fraction digit");
      // Cutting off rather than rounding keeps nanos at or below 999,999,999.
      if (taken < 9) {
        nanos = nanos * 10 + *digit;
        ++taken;
      }
    }
    // Scales a short fraction to nanoseconds: ".5" leaves nanos 5 and taken 1, and eight
    // multiplications make 500,000,000.
    for (; taken < 9; ++taken) nanos *= 10;
  }

  std::int64_t offsetSeconds = 0;
  const std::string_view zoneElement = "a zone (\"Z\" or an offset such as +01:00)";
  if (r.peek('Z')) {
    r.skip();
  } else if (r.peek('+') || r.peek('-')) {
    // The sign has to be noted before skip() moves past it.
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

  const std::chrono::sys_days date{std::chrono::year{*year} / *month / *day};
  const std::int64_t days = date.time_since_epoch().count();
  // Local time minus its offset is UTC: 1970-01-02T00:30:00+01:00 gives 86,400 + 1,800 - 3,600 =
  // 84,600, which is 23:30 on the day before.
  const std::int64_t seconds =
      days * 86'400 + *hour * 3'600 + *minute * 60 + *second - offsetSeconds;
  return Instant{seconds, nanos};
}

std::string utcDateTime(std::int64_t seconds, char separator) {
  using namespace std::chrono;
  // floor, so that times before 1970 land on the right day too.
  const sys_seconds instant{std::chrono::seconds{seconds}};
  // For -1 second this gives 1969-12-31, leaving a remainder of 86,399 seconds, or 23:59:59; the
  // time of day is thus never negative.
  const sys_days dayStart = floor<days>(instant);
  const year_month_day date{dayStart};
  const hh_mm_ss time{instant - dayStart};
  std::string out;
  out.reserve(24);
  appendDigits(out, static_cast<int>(date.year()), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += separator;
  appendDigits(out, time.hours().count(), 2);
  out += ':';
  appendDigits(out, time.minutes().count(), 2);
  out += ':';
  appendDigits(out, time.seconds().count(), 2);
  return out;
}

}  // namespace vesk
