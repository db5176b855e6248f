// The text form of the service's times (whole milliseconds since the Unix
// epoch) in answers and the access log.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::server {

// RFC 3339 in UTC with whole seconds, such as "2026-12-16T10:00:00Z".
// Independent of the machine's time zone and locale. A time that falls
// between two seconds is shown as the next one (a secret opens from then
// on), or with `Second::containing` as the one it falls in (a secret is gone
// from then on).
enum class Second { next, containing };
std::string rfc3339Seconds(std::int64_t millis, Second second = Second::next);

// RFC 3339 in UTC with milliseconds, such as "2026-12-16T10:00:00.123Z".
std::string rfc3339Millis(std::int64_t millis);

}  // namespace vesk::server
