// Instants and their RFC 3339 text, read by vesk (its not-before time) and by
// vesk-open (the times a service answers with), written by vesk-server and
// vesk-open. Independent of the machine's time zone and locale.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/failure.hpp"

namespace vesk {

// An instant: seconds since 1970-01-01T00:00:00Z and nanoseconds within it.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0 to 999,999,999
  friend bool operator==(const Instant&, const Instant&) = default;
};

// Reads an RFC 3339 date-time (T and Z upper case, comma or point before the
// fraction, one- or two-digit hour, offsets up to 24:60). The failure text is
// the reason alone: it quotes the text and says what went wrong where.
Result<Instant> parseRfc3339(std::string_view text);

// The date and time in UTC with whole seconds, "2026-12-21T09:00:00" with
// `separator` 'T' (add "Z" for RFC 3339) or "2026-12-21 09:00:00" with ' '.
std::string utcDateTime(std::int64_t seconds, char separator = 'T');

}  // namespace vesk
