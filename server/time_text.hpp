// The text form of the service's times (whole milliseconds since the Unix
// epoch) in answers and the access log.
#pragma once

#include <cstdint>
#include <string>

namespace vesk::server {

// RFC 3339 in UTC with whole seconds, such as "2026-12-16T10:00:00Z"; a time
// that falls between two seconds is shown as the next second. Independent of
// the machine's time zone and locale.
std::string rfc3339Seconds(std::int64_t millis);

// RFC 3339 in UTC with milliseconds, such as "2026-12-16T10:00:00.123Z".
std::string rfc3339Millis(std::int64_t millis);

}  // namespace vesk::server
