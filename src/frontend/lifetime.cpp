#include "frontend/lifetime.hpp"
namespace vesk {
Result<std::int64_t> parseTTL(std::string_view) { return fail("todo"); }
Result<Instant> parseRfc3339(std::string_view) { return fail("todo"); }
std::int64_t wholeSeconds(std::int64_t) { return 0; }
Clock systemClock() { return [] { return Instant{}; }; }
Result<std::int64_t> notBeforeDelay(std::string_view, const Clock&) { return 0; }
}  // namespace vesk
