// The date-time parser against a plain model of the accepted form: same
// verdict and same instant; a reason is one line that quotes the text; an
// instant written back out in UTC reads back as the same instant.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "frontend/lifetime.hpp"

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}
  std::optional<int> number(std::size_t least, std::size_t most) {
    std::size_t n = 0;
    int value = 0;
    while (n < most && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_++] - '0');
      ++n;
    }
    if (n < least) return std::nullopt;
    return value;
  }
  bool take(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  // One or more digits after a decimal mark; the first nine give the
  // nanoseconds, later ones are read and dropped.
  std::optional<std::int32_t> nanoseconds() {
    std::int32_t value = 0;
    int counted = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (counted < 9) value = value * 10 + (text_[pos_] - '0');
      ++counted;
      ++pos_;
    }
    if (counted == 0) return std::nullopt;
    for (; counted < 9; ++counted) value *= 10;
    return value;
  }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::optional<vesk::Instant> model(std::string_view text) {
  Cursor c(text);
  const auto year = c.number(4, 4);
  if (!year || !c.take('-')) return std::nullopt;
  const auto month = c.number(2, 2);
  if (!month || *month < 1 || *month > 12 || !c.take('-')) return std::nullopt;
  const auto day = c.number(2, 2);
  if (!day || *day < 1 || !c.take('T')) return std::nullopt;
  const auto hour = c.number(1, 2);
  if (!hour || *hour > 23 || !c.take(':')) return std::nullopt;
  const auto minute = c.number(2, 2);
  if (!minute || *minute > 59 || !c.take(':')) return std::nullopt;
  const auto second = c.number(2, 2);
  if (!second || *second > 59) return std::nullopt;
  std::int32_t nanos = 0;
  if (c.take('.') || c.take(',')) {
    const auto fraction = c.nanoseconds();
    if (!fraction) return std::nullopt;
    nanos = *fraction;
  }
  int offset = 0;
  if (!c.take('Z')) {
    const bool plus = c.take('+');
    if (!plus && !c.take('-')) return std::nullopt;
    const auto hours = c.number(2, 2);
    if (!hours || *hours > 24 || !c.take(':')) return std::nullopt;
    const auto minutes = c.number(2, 2);
    if (!minutes || *minutes > 60) return std::nullopt;
    offset = (*hours * 60 + *minutes) * 60 * (plus ? 1 : -1);
  }
  if (!c.done()) return std::nullopt;

  // The C library's own calendar: it normalises an impossible day such as
  // 31 April into 1 May, which gives that case away.
  tm fields{};
  fields.tm_year = *year - 1900;
  fields.tm_mon = *month - 1;
  fields.tm_mday = *day;
  fields.tm_hour = *hour;
  fields.tm_min = *minute;
  fields.tm_sec = *second;
  const time_t seconds = timegm(&fields);
  if (fields.tm_mday != *day) return std::nullopt;
  return vesk::Instant{static_cast<std::int64_t>(seconds) - offset, nanos};
}

[[noreturn]] void fault(const char* what, std::string_view input) {
  std::fprintf(stderr, "rfc3339: %s for %s\n", what, vesk::quotedForm(input).c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto want = model(input);
  const auto got = vesk::parseRfc3339(input);
  if (got.has_value() != want.has_value()) fault("accepts where the model rejects, or back", input);
  if (!got) {
    const std::string& reason = got.error().message;
    if (reason.find('\n') != std::string::npos) fault("gives a reason of more than one line", input);
    if (!reason.starts_with(vesk::quotedForm(input) + ": ")) fault("does not quote the text", input);
    return 0;
  }
  if (!(*got == *want)) fault("reads another instant than the model", input);
  if (got->nanos < 0 || got->nanos > 999'999'999) fault("gives nanoseconds out of range", input);

  // Written out in UTC, where the year still has four digits.
  tm utc{};
  const auto seconds = static_cast<time_t>(got->seconds);
  if (gmtime_r(&seconds, &utc) == nullptr) fault("model clock cannot show the instant", input);
  const int year = utc.tm_year + 1900;
  if (year < 0 || year > 9999) return 0;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%d:%02d:%02d,%09dZ", year, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, got->nanos);
  const auto back = vesk::parseRfc3339(text);
  if (!back || !(*back == *got)) fault("does not read its instant back", text);
  return 0;
}
