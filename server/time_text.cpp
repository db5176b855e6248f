#include "server/time_text.hpp"

#include <chrono>

namespace vesk::server {
namespace {

void appendDigits(std::string& out, long long value, int width) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 || count < width);
  while (count > 0) out += digits[--count];
}

// Floor division, so that times before 1970 land on the right day too.
long long floorDiv(long long a, long long b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

std::string dateAndTime(long long seconds) {
  using namespace std::chrono;
  const long long dayNumber = floorDiv(seconds, 86400);
  const long long secondOfDay = seconds - dayNumber * 86400;
  const year_month_day date{sys_days{days{dayNumber}}};
  std::string out;
  out.reserve(24);
  appendDigits(out, static_cast<int>(date.year()), 4);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.month()), 2);
  out += '-';
  appendDigits(out, static_cast<unsigned>(date.day()), 2);
  out += 'T';
  appendDigits(out, secondOfDay / 3600, 2);
  out += ':';
  appendDigits(out, secondOfDay / 60 % 60, 2);
  out += ':';
  appendDigits(out, secondOfDay % 60, 2);
  return out;
}

}  // namespace

std::int64_t systemMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string rfc3339Seconds(std::int64_t millis) {
  return dateAndTime(-floorDiv(-millis, 1000)) + 'Z';
}

std::string rfc3339Millis(std::int64_t millis) {
  const long long seconds = floorDiv(millis, 1000);
  std::string out = dateAndTime(seconds);
  out += '.';
  appendDigits(out, millis - seconds * 1000, 3);
  out += 'Z';
  return out;
}

}  // namespace vesk::server
