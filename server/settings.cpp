#include "server/settings.hpp"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <limits>

#include "common/duration.hpp"
#include "common/text.hpp"

namespace vesk::server {
namespace {

constexpr std::string_view kUsage =
    "Usage: vesk-server [options]\n"
    "\n"
    "Stores sealed secrets for vesk and serves the page that opens them.\n"
    "Every option can also be set by the environment variable shown; the option wins.\n"
    "\n"
    "  --listen ADDR:PORT   address to listen on; [::1]:PORT for IPv6, port 0 picks a free port\n"
    "                       (VESK_SERVER_LISTEN, default 127.0.0.1:8787)\n"
    "  --base-path PATH     path under which everything is served, \"/\" for the root\n"
    "                       (VESK_SERVER_BASE_PATH, default /vesk)\n"
    "  --db PATH            SQLite database file, created when missing\n"
    "                       (VESK_SERVER_DB, default vesk.db in the current folder)\n"
    "  --max-bytes SIZE     largest sealed secret accepted, in bytes or with KiB, MiB, GiB\n"
    "                       (VESK_SERVER_MAX_BYTES, default 64MiB)\n"
    "  --max-lifetime TIME  longest lifetime accepted, in seconds or with s, m, h, d\n"
    "                       (VESK_SERVER_MAX_LIFETIME, default 30d)\n"
    "  --token-file PATH    uploads need \"Authorization: Bearer TOKEN\" with one of the tokens\n"
    "                       in this file, one per line (VESK_SERVER_TOKEN_FILE; default: none needed)\n"
    "  --sweep-interval TIME\n"
    "                       how often expired secrets are deleted, in seconds or with s, m, h\n"
    "                       (VESK_SERVER_SWEEP_INTERVAL, default 5s)\n"
    "  -h, --help           show this help and stop\n";

struct Setting {
  std::string_view option;
  std::string_view variable;
};

constexpr std::array<Setting, 7> kSettings = {{
    {"--listen", "VESK_SERVER_LISTEN"},
    {"--base-path", "VESK_SERVER_BASE_PATH"},
    {"--db", "VESK_SERVER_DB"},
    {"--max-bytes", "VESK_SERVER_MAX_BYTES"},
    {"--max-lifetime", "VESK_SERVER_MAX_LIFETIME"},
    {"--token-file", "VESK_SERVER_TOKEN_FILE"},
    {"--sweep-interval", "VESK_SERVER_SWEEP_INTERVAL"},
}};

std::unexpected<Failure> refuse(std::string_view source, std::string_view value, std::string_view why) {
  return fail(std::string(source) + ": " + quotedForm(value) + ": " + std::string(why));
}

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A whole number followed by one of `units` (or by nothing, meaning a factor
// of 1); nullopt when malformed or when the product leaves [low, high].
struct Unit {
  std::string_view suffix;
  std::uint64_t factor;
};
std::optional<std::uint64_t> parseScaled(std::string_view text, std::span<const Unit> units,
                                         std::uint64_t low, std::uint64_t high) {
  std::size_t end = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const std::string_view digits = text.substr(0, end);
  const std::string_view suffix = text.substr(end);
  if (digits.empty()) return std::nullopt;
  std::uint64_t factor = 0;
  if (suffix.empty()) factor = 1;
  for (const auto& unit : units) {
    if (suffix == unit.suffix) factor = unit.factor;
  }
  if (factor == 0) return std::nullopt;
  std::uint64_t number = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (ec != std::errc{} || ptr != digits.data() + digits.size()) return std::nullopt;
  if (number > high / factor) return std::nullopt;
  const std::uint64_t value = number * factor;
  if (value < low || value > high) return std::nullopt;
  return value;
}

Result<void> applyListen(Settings& s, std::string_view source, std::string_view value) {
  constexpr std::string_view kForm = "expected ADDR:PORT, such as 127.0.0.1:8787 or [::1]:8787";
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return refuse(source, value, kForm);
  std::string_view host = value.substr(0, colon);
  const std::string_view port = value.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    std::array<unsigned char, 16> address{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), address.data()) != 1) {
      return refuse(source, value, "not an IPv6 address between the brackets");
    }
  } else {
    if (host.empty()) return refuse(source, value, kForm);
    // A name or an IPv4 address; bytes that cannot stand in a host name are
    // refused here rather than by the resolver.
    for (const char c : host) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-';
      if (!ok) return refuse(source, value, kForm);
    }
  }
  const auto number = isDigits(port) ? parseScaled(port, {}, 0, 65535) : std::nullopt;
  if (!number) return refuse(source, value, "the port must be a number from 0 to 65535");
  s.host = std::string(host);
  s.port = static_cast<int>(*number);
  return {};
}

bool isPathByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

Result<void> applyBasePath(Settings& s, std::string_view source, std::string_view value) {
  std::string_view path = value;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (value.empty() || value.front() != '/') return refuse(source, value, "must start with \"/\"");
  for (const char c : path) {
    if (!isPathByte(c)) {
      return refuse(source, value, "may hold only letters, digits, \"-\", \".\", \"_\", \"~\" and \"/\"");
    }
  }
  // Segments are compared as written, so an empty, "." or ".." segment
  // would name a path that clients reach only by accident.
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == "." || segment == "..") {
      return refuse(source, value, "has an empty, \".\" or \"..\" segment");
    }
    start = end + 1;
  }
  s.basePath = std::string(path);
  return {};
}

Result<void> applyMaxBytes(Settings& s, std::string_view source, std::string_view value) {
  static constexpr Unit kUnits[] = {{"KiB", 1024}, {"MiB", 1024 * 1024}, {"GiB", 1024 * 1024 * 1024}};
  const auto bytes = parseScaled(value, kUnits, kMinBlobBytes, kMaxBytesCeiling);
  if (!bytes) {
    return refuse(source, value,
                  "expected a size from " + std::to_string(kMinBlobBytes) + " bytes to " +
                      std::to_string(kMaxBytesCeiling >> 20) + "MiB, such as 65536 or 64MiB");
  }
  s.maxBytes = static_cast<std::size_t>(*bytes);
  return {};
}

// A span in whole seconds within [low, high]: plain digits are seconds, and
// anything else is read as the client reads its lifetime ("90s", "1h30m",
// "1.5h", "30d"), a part of a second dropped.
std::optional<std::uint64_t> parseSeconds(std::string_view text, std::uint64_t low,
                                          std::uint64_t high) {
  if (isDigits(text)) return parseScaled(text, {}, low, high);
  const DurationReading reading = readDuration(text);
  if (!reading.nanos) return std::nullopt;
  const auto seconds = static_cast<std::uint64_t>(*reading.nanos / kNanosPerSecond);
  if (seconds < low || seconds > high) return std::nullopt;
  return seconds;
}

Result<void> applyMaxLifetime(Settings& s, std::string_view source, std::string_view value) {
  const auto seconds = parseSeconds(value, 1, static_cast<std::uint64_t>(kMaxLifetimeCeiling));
  if (!seconds) {
    return refuse(source, value,
                  "expected a lifetime from 1 second to " +
                      std::to_string(kMaxLifetimeCeiling / 86400) + " days, such as 86400 or 30d");
  }
  s.maxLifetime = static_cast<std::int64_t>(*seconds);
  return {};
}

Result<void> applySweepInterval(Settings& s, std::string_view source, std::string_view value) {
  const auto seconds = parseSeconds(value, 1, 86400);
  if (!seconds) return refuse(source, value, "expected an interval from 1 second to 24h, such as 5 or 1m");
  s.sweepInterval = static_cast<std::int64_t>(*seconds);
  return {};
}

Result<void> applyPath(std::string& target, std::string_view source, std::string_view value) {
  if (value.empty()) return fail(std::string(source) + ": must not be empty");
  if (value.find('\0') != std::string_view::npos) return refuse(source, value, "holds a NUL byte");
  target = std::string(value);
  return {};
}

Result<void> apply(Settings& s, std::size_t which, std::string_view source, std::string_view value) {
  switch (which) {
    case 0: return applyListen(s, source, value);
    case 1: return applyBasePath(s, source, value);
    case 2: return applyPath(s.databasePath, source, value);
    case 3: return applyMaxBytes(s, source, value);
    case 4: return applyMaxLifetime(s, source, value);
    case 5: return applyPath(s.tokenFile, source, value);
    default: return applySweepInterval(s, source, value);
  }
}

}  // namespace

Result<Invocation> parseSettings(std::span<const std::string_view> args, const Environment& env) {
  // Options first, so that a malformed command line is reported before a
  // variable that it would have overridden.
  std::array<std::optional<std::string_view>, kSettings.size()> given;
  Invocation result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      result.help = true;
      return result;
    }
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    std::size_t which = kSettings.size();
    for (std::size_t k = 0; k < kSettings.size(); ++k) {
      if (kSettings[k].option == name) which = k;
    }
    if (which == kSettings.size()) {
      if (arg.starts_with("-")) return fail("unknown option " + quotedForm(name) + " (see --help)");
      return fail("unexpected argument " + quotedForm(arg) + " (see --help)");
    }
    if (equals != std::string_view::npos) {
      given[which] = arg.substr(equals + 1);
    } else if (i + 1 < args.size()) {
      given[which] = args[++i];
    } else {
      return fail(std::string(name) + " needs a value");
    }
  }
  for (std::size_t k = 0; k < kSettings.size(); ++k) {
    const std::string variable(kSettings[k].variable);
    if (given[k]) {
      if (auto applied = apply(result.settings, k, kSettings[k].option, *given[k]); !applied) {
        return std::unexpected(applied.error());
      }
    } else if (const auto value = env(variable); value && !value->empty()) {
      if (auto applied = apply(result.settings, k, variable, *value); !applied) {
        return std::unexpected(applied.error());
      }
    }
  }
  return result;
}

std::string_view usageText() { return kUsage; }

std::string urlHost(const Settings& settings) {
  if (settings.host.find(':') != std::string::npos) return "[" + settings.host + "]";
  return settings.host;
}

}  // namespace vesk::server
