#include "frontend/options.hpp"
namespace vesk {
EnvLookup processEnvironment() { return [](const char*) { return std::string(); }; }
std::string defaultUrl(const EnvLookup&) { return {}; }
std::string usageText(std::string_view, std::string_view) { return {}; }
std::expected<ParsedOptions, RunEnd> parseCommandLine(std::span<const std::string_view>, const std::string&) {
  return ParsedOptions{};
}
std::expected<std::int64_t, std::string> parseInteger(std::string_view) { return 0; }
}  // namespace vesk
