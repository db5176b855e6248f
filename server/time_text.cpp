#include "server/time_text.hpp"

#include "common/rfc3339.hpp"

namespace vesk::server {
namespace {

// Floor division, so that times before 1970 land on the right second too.
long long floorDiv(long long a, long long b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

std::string rfc3339Seconds(std::int64_t millis, Second second) {
  const long long seconds = second == Second::next ? -floorDiv(-millis, 1000) : floorDiv(millis, 1000);
  return utcDateTime(seconds) + 'Z';
}

std::string rfc3339Millis(std::int64_t millis) {
  const long long seconds = floorDiv(millis, 1000);
  const auto fraction = static_cast<int>(millis - seconds * 1000);
  std::string out = utcDateTime(seconds);
  out += '.';
  out += static_cast<char>('0' + fraction / 100);
  out += static_cast<char>('0' + fraction / 10 % 10);
  out += static_cast<char>('0' + fraction % 10);
  out += 'Z';
  return out;
}

}  // namespace vesk::server
