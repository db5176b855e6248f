#include "server/time_text.hpp"

#include <chrono>

#include "common/rfc3339.hpp"

namespace vesk::server {

// Whole seconds of a time in milliseconds, rounded down (or up for the next
// second), so that times before 1970 land on the right second too.
std::string rfc3339Seconds(std::int64_t millis, Second second) {
  using namespace std::chrono;
  const milliseconds time{millis};
  const seconds whole = second == Second::next ? ceil<seconds>(time) : floor<seconds>(time);
  return utcDateTime(whole.count()) + 'Z';
}

std::string rfc3339Millis(std::int64_t millis) {
  using namespace std::chrono;
  const milliseconds time{millis};
  const seconds whole = floor<seconds>(time);
  const auto fraction = static_cast<int>((time - whole).count());
  std::string out = utcDateTime(whole.count());
  out += '.';
  out += static_cast<char>('0' + fraction / 100);
  out += static_cast<char>('0' + fraction / 10 % 10);
  out += static_cast<char>('0' + fraction % 10);
  out += 'Z';
  return out;
}

}  // namespace vesk::server
