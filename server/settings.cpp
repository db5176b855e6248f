#include "server/settings.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <thread>
#include <vector>

#include "common/duration.hpp"
#include "common/text.hpp"
#include "server/store/make_store.hpp"

namespace vesk::server {
namespace {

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
// of `bare`); nullopt when malformed or when the product leaves [low, high].
struct Unit {
  std::string_view suffix;
  std::uint64_t factor;
};
std::optional<std::uint64_t> parseScaled(std::string_view text, std::span<const Unit> units, std::uint64_t bare,
                                         std::uint64_t low, std::uint64_t high) {
  std::size_t end = 0;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  const std::string_view digits = text.substr(0, end);
  const std::string_view suffix = text.substr(end);
  if (digits.empty()) return std::nullopt;
  std::uint64_t factor = 0;
  if (suffix.empty()) factor = bare;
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

constexpr Unit kSizeUnits[] = {{"KiB", 1024}, {"MiB", 1024 * 1024}, {"GiB", 1024 * 1024 * 1024}};

// A span of time in whole milliseconds within [low, high]: plain digits are
// seconds, anything else is read as the client reads its lifetime ("500ms",
// "90s", "1h30m", "1.5h", "30d"), a part of a millisecond dropped.
std::optional<std::uint64_t> readSpan(std::string_view text, std::uint64_t low, std::uint64_t high) {
  std::uint64_t millis = 0;
  if (isDigits(text)) {
    const auto seconds = parseScaled(text, {}, 1, 0, high / 1000);
    if (!seconds) return std::nullopt;
    millis = *seconds * 1000;
  } else {
    const DurationReading reading = readDuration(text);
    if (!reading.nanos || *reading.nanos < 0) return std::nullopt;
    millis = static_cast<std::uint64_t>(*reading.nanos / 1'000'000);
  }
  if (millis < low || millis > high) return std::nullopt;
  return millis;
}

using Apply = Result<void> (*)(Settings&, std::string_view source, std::string_view value);

struct HostPort {
  std::string host;
  int port = 0;
};

Result<HostPort> readHostPort(std::string_view source, std::string_view value) {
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
  const auto number = isDigits(port) ? parseScaled(port, {}, 1, 0, 65535) : std::nullopt;
  if (!number) return refuse(source, value, "the port must be a number from 0 to 65535");
  return HostPort{std::string(host), static_cast<int>(*number)};
}

Result<void> applyListen(Settings& s, std::string_view source, std::string_view value) {
  auto address = readHostPort(source, value);
  if (!address) return std::unexpected(address.error());
  s.host = std::move(address->host);
  s.port = address->port;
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

Result<void> applyPath(std::string& target, std::string_view source, std::string_view value) {
  if (value.empty()) return fail(std::string(source) + ": must not be empty");
  if (value.find('\0') != std::string_view::npos) return refuse(source, value, "holds a NUL byte");
  target = std::string(value);
  return {};
}

// sqlite:PATH or a postgresql:// URI. A URI may hold a password, so no
// refusal quotes the value.

Result<void> applyStore(Settings& s, std::string_view source, std::string_view value) {
  if (value.starts_with(kSqlitePrefix)) {
    std::string path;
    if (auto applied = applyPath(path, source, value.substr(kSqlitePrefix.size())); !applied) return applied;
  } else if (auto checked = checkStoreText(value); !checked) {
    return fail(std::string(source) + ": " + checked.error());
  }
  s.store = std::string(value);
  return {};
}

// A size in bytes, KiB, MiB or GiB within [low, high].
Result<std::size_t> readSize(std::string_view source, std::string_view value, std::uint64_t low,
                             std::uint64_t high, std::string_view example) {
  const auto bytes = parseScaled(value, kSizeUnits, 1, low, high);
  if (!bytes) {
    return refuse(source, value,
                  "expected a size from " + std::to_string(low) + " bytes to " + std::to_string(high >> 10) +
                      "KiB, such as " + std::string(example));
  }
  return static_cast<std::size_t>(*bytes);
}

// A span of time within [low, high] milliseconds.
Result<Millis> readMillis(std::string_view source, std::string_view value, std::uint64_t low,
                          std::uint64_t high) {
  const auto millis = readSpan(value, low, high);
  if (!millis) {
    return refuse(source, value,
                  "expected a time from " + std::to_string(low) + "ms to " + std::to_string(high / 1000) +
                      "s, such as 10s, 1500ms or 2m");
  }
  return Millis(static_cast<Millis::rep>(*millis));
}

// A whole number within [low, high].
Result<std::size_t> readCount(std::string_view source, std::string_view value, std::uint64_t low,
                              std::uint64_t high) {
  const auto number = isDigits(value) ? parseScaled(value, {}, 1, low, high) : std::nullopt;
  if (!number) {
    return refuse(source, value,
                  "expected a whole number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  return static_cast<std::size_t>(*number);
}

template <class T, class Read>
Result<void> store(T& target, Read read) {
  auto value = read();
  if (!value) return std::unexpected(value.error());
  target = *value;
  return {};
}

// A size as the setting is written: in the largest unit that holds it whole.
std::string sizeSetting(std::uint64_t bytes) {
  for (auto unit = std::rbegin(kSizeUnits); unit != std::rend(kSizeUnits); ++unit) {
    if (bytes != 0 && bytes % unit->factor == 0) return std::to_string(bytes / unit->factor) + std::string(unit->suffix);
  }
  return std::to_string(bytes);
}

// A span of time as the setting is written: "5s", "5m", "30d".
std::string timeSetting(std::uint64_t millis) {
  constexpr Unit kTimeUnits[] = {{"d", 86'400'000}, {"h", 3'600'000}, {"m", 60'000}, {"s", 1000}};
  if (millis == 0) return "0";
  for (const Unit& unit : kTimeUnits) {
    if (millis % unit.factor == 0) return std::to_string(millis / unit.factor) + std::string(unit.suffix);
  }
  return std::to_string(millis) + "ms";
}
std::string timeSetting(Millis millis) { return timeSetting(static_cast<std::uint64_t>(millis.count())); }

// A default as the help shows it: the value as it would be written, and
// what it amounts to.
struct Shown {
  std::string value;
  std::string note;
};
using ShowDefault = Shown (*)(const Settings& defaults);

struct Setting {
  std::string_view option;
  std::string_view variable;
  std::string_view valueName;  // empty: a switch, on when given bare
  std::string_view help;       // lines of the help text, without the default
  Apply apply;
  ShowDefault shown;  // from the built-in Settings, so the help cannot drift from them
};

const std::array<Setting, 40> kSettings = {{
    {"--listen", "VESK_SERVER_LISTEN", "ADDR:PORT",
     "address to listen on; [::1]:PORT for IPv6, port 0 picks a free port\n", applyListen,
     [](const Settings& d) { return Shown{urlHost(d.host) + ":" + std::to_string(d.port), ""}; }},
    {"--base-path", "VESK_SERVER_BASE_PATH", "PATH",
     "path under which everything is served, \"/\" for the root", applyBasePath,
     [](const Settings& d) { return Shown{d.basePath.empty() ? "/" : d.basePath, ""}; }},
    {"--store", "VESK_SERVER_STORE", "STORE",
     "where secrets are kept: sqlite:PATH, a file created when missing, or a\n"
     "postgresql://USER:PASSWORD@HOST:PORT/DATABASE URI of a database that\n"
     "several instances may share",
     applyStore, [](const Settings& d) { return Shown{d.store, ""}; }},
    {"--db", "VESK_SERVER_DB", "PATH", "shorthand for --store sqlite:PATH",
     [](Settings& s, std::string_view source, std::string_view value) -> Result<void> {
       std::string path;
       if (auto applied = applyPath(path, source, value); !applied) return applied;
       s.store = std::string(kSqlitePrefix) + path;
       return {};
     },
     [](const Settings&) { return Shown{}; }},
    {"--max-stored-bytes", "VESK_SERVER_MAX_STORED_BYTES", "SIZE",
     "most sealed bytes stored at once, over every instance; an upload past it\n"
     "is refused with 507",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.maxStoredBytes, [&] { return readSize(source, value, 0, std::uint64_t{1} << 50, "10GiB"); });
     },
     [](const Settings& d) {
       return Shown{sizeSetting(d.maxStoredBytes), d.maxStoredBytes == 0 ? "no bound but the disk" : ""};
     }},
    {"--max-client-stored-bytes", "VESK_SERVER_MAX_CLIENT_STORED_BYTES", "SIZE",
     "most sealed bytes one client's secrets (the token's on a token instance,\n"
     "else the address's) hold at once, over every instance; an upload past it\n"
     "is refused with 429; 0 for no bound\n",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.maxClientStoredBytes,
                    [&] { return readSize(source, value, 0, std::uint64_t{1} << 50, "1GiB"); });
     },
     [](const Settings&) { return Shown{"", "a quarter of --max-stored-bytes, at least --max-bytes; none without it"}; }},
    {"--spare-bytes", "VESK_SERVER_SPARE_BYTES", "SIZE",
     "room an SQLite database keeps in a file beside it (PATH-reserve), given\n"
     "up when the disk is full so that opens and the sweeper can still write;\n"
     "0 for no such file",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.spareBytes, [&] { return readSize(source, value, 0, std::uint64_t{1} << 40, "144MiB"); });
     },
     [](const Settings& d) { return Shown{sizeSetting(d.spareBytes), "twice --max-bytes and 16MiB"}; }},
    {"--store-timeout", "VESK_SERVER_STORE_TIMEOUT", "TIME",
     "how long a request waits for the database (a connection, a lock, a\n"
     "statement) before it is answered 503",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.storeTimeout, [&] { return readMillis(source, value, 100, 600'000); });
     },
     [](const Settings& d) { return Shown{timeSetting(d.storeTimeout), ""}; }},
    {"--ready-timeout", "VESK_SERVER_READY_TIMEOUT", "TIME",
     "how long GET /readyz waits for the database to answer before it\n"
     "answers 503",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.readyTimeout, [&] { return readMillis(source, value, 100, 60'000); });
     },
     [](const Settings& d) { return Shown{timeSetting(d.readyTimeout), ""}; }},
    {"--max-bytes", "VESK_SERVER_MAX_BYTES", "SIZE",
     "largest sealed secret accepted, in bytes or with KiB, MiB, GiB",
     [](Settings& s, std::string_view source, std::string_view value) -> Result<void> {
       const auto bytes = parseScaled(value, kSizeUnits, 1, kMinBlobSetting, kMaxBytesCeiling);
       if (!bytes) {
         return refuse(source, value,
                       "expected a size from " + std::to_string(kMinBlobSetting) + " bytes to " +
                           std::to_string(kMaxBytesCeiling >> 20) + "MiB, such as 65536 or 64MiB");
       }
       s.maxBytes = static_cast<std::size_t>(*bytes);
       return {};
     },
     [](const Settings& d) { return Shown{sizeSetting(d.maxBytes), ""}; }},
    {"--max-lifetime", "VESK_SERVER_MAX_LIFETIME", "TIME",
     "longest lifetime accepted",
     [](Settings& s, std::string_view source, std::string_view value) -> Result<void> {
       const auto millis = readSpan(value, 1000, static_cast<std::uint64_t>(kMaxLifetimeCeiling) * 1000);
       if (!millis) {
         return refuse(source, value,
                       "expected a lifetime from 1 second to " + std::to_string(kMaxLifetimeCeiling / 86400) +
                           " days, such as 86400 or 30d");
       }
       s.maxLifetime = static_cast<std::int64_t>(*millis / 1000);
       return {};
     },
     [](const Settings& d) { return Shown{timeSetting(static_cast<std::uint64_t>(d.maxLifetime) * 1000), ""}; }},
    {"--max-views", "VESK_SERVER_MAX_VIEWS", "N",
     "most views one secret may allow; each view left may be out on lease at\n"
     "once, so it bounds the opens of one secret in flight too",
     [](Settings& s, std::string_view source, std::string_view value) -> Result<void> {
       const auto views = readCount(source, value, 1, static_cast<std::uint64_t>(kMaxViewsCeiling));
       if (!views) return std::unexpected(views.error());
       s.maxViews = static_cast<std::int64_t>(*views);
       return {};
     },
     [](const Settings& d) { return Shown{std::to_string(d.maxViews), ""}; }},
    {"--token-file", "VESK_SERVER_TOKEN_FILE", "PATH",
     "uploads need \"Authorization: Bearer TOKEN\" with one of the tokens in this file,\n"
     "one per line (\"#\" starts a comment); a file others may read is refused\n",
     [](Settings& s, std::string_view source, std::string_view value) {
       return applyPath(s.tokenFile, source, value);
     },
     [](const Settings& d) { return Shown{d.tokenFile, d.tokenFile.empty() ? "none needed" : ""}; }},
    {"--compose", "VESK_SERVER_COMPOSE", "MODE",
     "who may use the sender's page at the service's own address: open (it asks\n"
     "for no token; needs uploads that need none), token (it asks for an upload\n"
     "token; needs --token-file) or off (no page)\n",
     [](Settings& s, std::string_view source, std::string_view value) -> Result<void> {
       if (value == "open") s.compose = Settings::Compose::open;
       else if (value == "token") s.compose = Settings::Compose::token;
       else if (value == "off") s.compose = Settings::Compose::off;
       else return refuse(source, value, "expected open, token or off");
       return {};
     },
     [](const Settings&) { return Shown{"", "open without --token-file, token with it"}; }},
    {"--sweep-interval", "VESK_SERVER_SWEEP_INTERVAL", "TIME",
     "how often expired secrets are deleted",
     [](Settings& s, std::string_view source, std::string_view value) -> Result<void> {
       const auto millis = readSpan(value, 1000, 86'400'000);
       if (!millis) return refuse(source, value, "expected an interval from 1 second to 24h, such as 5 or 1m");
       s.sweepInterval = static_cast<std::int64_t>(*millis / 1000);
       return {};
     },
     [](const Settings& d) { return Shown{timeSetting(static_cast<std::uint64_t>(d.sweepInterval) * 1000), ""}; }},
    {"--max-connections", "VESK_SERVER_MAX_CONNECTIONS", "N",
     "connections open at once; when all are taken, the one idle or in its\n"
     "header for longest is closed to make room",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.maxConnections, [&] { return readCount(source, value, 1, 1'000'000); });
     },
     [](const Settings& d) {
       if (d.maxConnections == 0) return Shown{"", "as many as the descriptor limit allows"};
       return Shown{std::to_string(d.maxConnections), ""};
     }},
    {"--max-client-connections", "VESK_SERVER_MAX_CLIENT_CONNECTIONS", "N",
     "connections open at once from one peer address (an IPv6 /64 counts as one),\n"
     "trusted proxies aside; 0 for no bound",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.maxClientConnections, [&] { return readCount(source, value, 0, 1'000'000); });
     },
     [](const Settings& d) { return Shown{std::to_string(d.maxClientConnections), ""}; }},
    {"--trusted-proxy", "VESK_SERVER_TRUSTED_PROXY", "CIDR,...",
     "reverse proxies (such as 127.0.0.1/32,::1/128) whose X-Forwarded-For, or\n"
     "Forwarded, names the client: its right-most address that is not itself\n"
     "trusted",
     [](Settings& s, std::string_view source, std::string_view value) -> Result<void> {
       auto trusted = TrustedProxies::parse(value);
       if (!trusted) return fail(std::string(source) + ": " + trusted.error().message);
       s.trustedProxies = std::move(*trusted);
       return {};
     },
     [](const Settings&) { return Shown{"", "none; every peer is the client"}; }},
    {"--max-client-uploads", "VESK_SERVER_MAX_CLIENT_UPLOADS", "N",
     "uploads a minute from one client (the token on a token instance, else\n"
     "the address); past it, 429 until the pace allows another; 0 for no bound",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.maxClientUploads, [&] { return readCount(source, value, 0, 1'000'000); });
     },
     [](const Settings& d) { return Shown{std::to_string(d.maxClientUploads), ""}; }},
    {"--max-client-opens", "VESK_SERVER_MAX_CLIENT_OPENS", "N",
     "opens a minute from one client (its address); past it, 429 until the\n"
     "pace allows another; 0 for no bound",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.maxClientOpens, [&] { return readCount(source, value, 0, 1'000'000); });
     },
     [](const Settings& d) { return Shown{std::to_string(d.maxClientOpens), ""}; }},
    {"--max-client-leases", "VESK_SERVER_MAX_CLIENT_LEASES", "N",
     "opens one client (its address) may hold at once whose key it has not\n"
     "asked for yet, over every secret; past it, 429 until one ends; 0 for no\n"
     "bound",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.maxClientLeases, [&] { return readCount(source, value, 0, 1'000'000); });
     },
     [](const Settings& d) { return Shown{std::to_string(d.maxClientLeases), ""}; }},
    {"--header-timeout", "VESK_SERVER_HEADER_TIMEOUT", "TIME",
     "time for a request's whole header block",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.headerTimeout, [&] { return readMillis(source, value, 100, 3'600'000); });
     },
     [](const Settings& d) { return Shown{timeSetting(d.headerTimeout), ""}; }},
    {"--body-timeout", "VESK_SERVER_BODY_TIMEOUT", "TIME",
     "time for a request's whole body",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.bodyTimeout, [&] { return readMillis(source, value, 100, 3'600'000); });
     },
     [](const Settings& d) { return Shown{timeSetting(d.bodyTimeout), ""}; }},
    {"--idle-timeout", "VESK_SERVER_IDLE_TIMEOUT", "TIME",
     "how long a connection may wait for its next request",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.idleTimeout, [&] { return readMillis(source, value, 100, 3'600'000); });
     },
     [](const Settings& d) { return Shown{timeSetting(d.idleTimeout), ""}; }},
    {"--open-lease", "VESK_SERVER_OPEN_LEASE", "TIME",
     "how long an open holds a view while its client takes the answer and asks\nfor the key; "
     "renewed while the answer is taken",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.openLease, [&] { return readMillis(source, value, 1'000, 3'600'000); });
     },
     [](const Settings& d) { return Shown{timeSetting(d.openLease), ""}; }},
    {"--ticket-lifetime", "VESK_SERVER_TICKET_LIFETIME", "TIME",
     "how long an open's key may be asked for again once it was given",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.ticketLifetime, [&] { return readMillis(source, value, 1'000, 86'400'000); });
     },
     [](const Settings& d) { return Shown{timeSetting(d.ticketLifetime), ""}; }},
    {"--send-timeout", "VESK_SERVER_SEND_TIMEOUT", "TIME",
     "time for the client to take a whole answer",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.sendTimeout, [&] { return readMillis(source, value, 100, 3'600'000); });
     },
     [](const Settings& d) { return Shown{timeSetting(d.sendTimeout), ""}; }},
    {"--shutdown-timeout", "VESK_SERVER_SHUTDOWN_TIMEOUT", "TIME",
     "time that requests in flight get to finish after SIGTERM",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.shutdownTimeout, [&] { return readMillis(source, value, 0, 3'600'000); });
     },
     [](const Settings& d) { return Shown{timeSetting(d.shutdownTimeout), ""}; }},
    {"--min-transfer-rate", "VESK_SERVER_MIN_TRANSFER_RATE", "SIZE",
     "bytes a second that a body or an answer must move, over each\n"
     "--rate-window, while the server waits on the client; a slower one is\n"
     "dropped; 0 for none",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.minTransferRate, [&] { return readSize(source, value, 0, std::uint64_t{1} << 30, "4KiB"); });
     },
     [](const Settings& d) { return Shown{sizeSetting(d.minTransferRate), ""}; }},
    {"--rate-window", "VESK_SERVER_RATE_WINDOW", "TIME",
     "the span over which --min-transfer-rate is judged",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.rateWindow, [&] { return readMillis(source, value, 1000, 3'600'000); });
     },
     [](const Settings& d) { return Shown{timeSetting(d.rateWindow), ""}; }},
    {"--max-header-bytes", "VESK_SERVER_MAX_HEADER_BYTES", "SIZE",
     "largest request line and header fields together",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.maxHeaderBytes, [&] { return readSize(source, value, 1024, 1 << 20, "16KiB"); });
     },
     [](const Settings& d) { return Shown{sizeSetting(d.maxHeaderBytes), ""}; }},
    {"--max-header-fields", "VESK_SERVER_MAX_HEADER_FIELDS", "N",
     "most header fields in one request",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.maxHeaderFields, [&] { return readCount(source, value, 8, 10'000); });
     },
     [](const Settings& d) { return Shown{std::to_string(d.maxHeaderFields), ""}; }},
    {"--max-buffered-bytes", "VESK_SERVER_MAX_BUFFERED_BYTES", "SIZE",
     "memory that all uploads and open answers in flight may hold together;\n"
     "at least --max-bytes",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.maxBufferedBytes,
                    [&] { return readSize(source, value, kMinBlobSetting, std::uint64_t{64} << 30, "256MiB"); });
     },
     [](const Settings& d) {
       return Shown{sizeSetting(d.maxBufferedBytes), std::to_string(kBufferedBlobs) + " times --max-bytes, at least " +
                                                         sizeSetting(kMinBufferedBytes)};
     }},
    {"--max-client-buffered-bytes", "VESK_SERVER_MAX_CLIENT_BUFFERED_BYTES", "SIZE",
     "what one client's uploads and open answers may hold of\n"
     "--max-buffered-bytes; past it its new ones get 503, others' go on",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.maxClientBufferedBytes,
                    [&] { return readSize(source, value, kMinBlobSetting, std::uint64_t{64} << 30, "64MiB"); });
     },
     [](const Settings& d) {
       return Shown{sizeSetting(d.maxClientBufferedBytes),
                    "a quarter of --max-buffered-bytes, at least --max-bytes and an answer's room"};
     }},
    {"--send-buffer-bytes", "VESK_SERVER_SEND_BUFFER_BYTES", "SIZE",
     "the kernel's send queue of each connection, which keeps up to twice\n"
     "this",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.sendBufferBytes, [&] { return readSize(source, value, 4096, 64 << 20, "512KiB"); });
     },
     [](const Settings& d) { return Shown{sizeSetting(d.sendBufferBytes), ""}; }},
    {"--secret-memory", "VESK_SERVER_SECRET_MEMORY", "SIZE",
     "locked memory for the keys, tokens and tickets in flight, rounded up to\n"
     "a power of two; a connection whose secret finds none left is closed",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.secretMemory, [&] { return readSize(source, value, 64 << 10, 1 << 30, "4MiB"); });
     },
     [](const Settings& d) { return Shown{sizeSetting(d.secretMemory), ""}; }},
    {"--store-workers", "VESK_SERVER_STORE_WORKERS", "N",
     "threads that wait on the database, and connections to a PostgreSQL\n"
     "database besides one for sweeping and one for readiness",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.storeWorkers, [&] { return readCount(source, value, 1, 256); });
     },
     [](const Settings& d) { return Shown{std::to_string(d.storeWorkers), ""}; }},
    {"--loops", "VESK_SERVER_LOOPS", "N",
     "event loops, each on a thread of its own, that the connections are\n"
     "shared out to; 0 for one a core",
     [](Settings& s, std::string_view source, std::string_view value) {
       return store(s.loops, [&] { return readCount(source, value, 0, kMaxLoops); });
     },
     [](const Settings& d) {
       if (d.loops == 0) return Shown{"", "one a core, at most " + std::to_string(kMaxLoops)};
       return Shown{std::to_string(d.loops), ""};
     }},
    {"--metrics-listen", "VESK_SERVER_METRICS_LISTEN", "ADDR:PORT",
     "serve /metrics (Prometheus text) on this address alone, never on the service's\n",
     [](Settings& s, std::string_view source, std::string_view value) -> Result<void> {
       auto address = readHostPort(source, value);
       if (!address) return std::unexpected(address.error());
       s.metricsHost = std::move(address->host);
       s.metricsPort = address->port;
       return {};
     },
     [](const Settings& d) {
       if (d.metricsHost.empty()) return Shown{"", "off"};
       return Shown{urlHost(d.metricsHost) + ":" + std::to_string(d.metricsPort), ""};
     }},
    {"--hsts", "VESK_SERVER_HSTS", "",
     "the service is reached over https (a proxy ends TLS): every answer\n"
     "carries Strict-Transport-Security; --hsts=on|off, or on|off in the variable\n",
     [](Settings& s, std::string_view source, std::string_view value) -> Result<void> {
       if (value != "on" && value != "off") return refuse(source, value, "expected on or off");
       s.hsts = value == "on";
       return {};
     },
     [](const Settings& d) { return Shown{d.hsts ? "on" : "off", ""}; }},
}};

std::size_t settingIndex(std::string_view option) {
  std::size_t k = 0;
  while (k < kSettings.size() && kSettings[k].option != option) ++k;
  return k;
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
    if (arg == "--version") {
      result.version = true;
      return result;
    }
    if (arg == "--check") {
      result.check = true;
      continue;
    }
    if (arg == "--yes") {
      result.yes = true;
      continue;
    }
    // The modes that take a file: --backup PATH or --backup=PATH.
    if (const std::string_view mode = arg.substr(0, arg.find('=')); mode == "--backup" || mode == "--restore") {
      std::string_view file;
      if (mode.size() < arg.size()) {
        file = arg.substr(mode.size() + 1);
      } else if (i + 1 < args.size()) {
        file = args[++i];
      }
      if (file.empty()) return fail(std::string(mode) + " needs a value");
      (mode == "--backup" ? result.backup : result.restore) = std::string(file);
      continue;
    }
    const std::size_t equals = arg.find('=');
    const std::string_view name = arg.substr(0, equals);
    const std::size_t which = settingIndex(name);
    if (which == kSettings.size()) {
      if (arg.starts_with("-")) return fail("unknown option " + quotedForm(name) + " (see --help)");
      return fail("unexpected argument " + quotedForm(arg) + " (see --help)");
    }
    if (equals != std::string_view::npos) {
      given[which] = arg.substr(equals + 1);
    } else if (kSettings[which].valueName.empty()) {
      given[which] = "on";
    } else if (i + 1 < args.size()) {
      given[which] = args[++i];
    } else {
      return fail(std::string(name) + " needs a value");
    }
  }
  // --db is a shorthand for --store: one of them, by option or else by
  // variable, says where secrets are kept.
  const std::size_t storeAt = settingIndex("--store");
  const std::size_t dbAt = settingIndex("--db");
  const auto isSet = [&](std::size_t k) {
    return !env(std::string(kSettings[k].variable)).value_or(std::string()).empty();
  };
  if (given[storeAt] && given[dbAt]) return fail("--db is a shorthand for --store sqlite:PATH: give only one");
  const bool storeByOption = given[storeAt] || given[dbAt];
  if (!storeByOption && isSet(storeAt) && isSet(dbAt)) {
    return fail("VESK_SERVER_DB is a shorthand for VESK_SERVER_STORE=sqlite:PATH: set only one");
  }
  for (std::size_t k = 0; k < kSettings.size(); ++k) {
    const Setting& setting = kSettings[k];
    if (!given[k] && storeByOption && (k == storeAt || k == dbAt)) continue;
    if (given[k]) {
      if (auto applied = setting.apply(result.settings, setting.option, *given[k]); !applied) {
        return std::unexpected(applied.error());
      }
    } else if (const auto value = env(std::string(setting.variable)); value && !value->empty()) {
      if (auto applied = setting.apply(result.settings, setting.variable, *value); !applied) {
        return std::unexpected(applied.error());
      }
    }
  }
  Settings& s = result.settings;
  // The page's uploads go through the same door as every other: it cannot
  // be open where that door asks for a token, nor ask for one where it
  // does not.
  if (s.compose == Settings::Compose::open && !s.tokenFile.empty()) {
    return fail("--compose open needs uploads that need no token; this instance has --token-file");
  }
  if (s.compose == Settings::Compose::token && s.tokenFile.empty()) {
    return fail("--compose token needs --token-file: without it uploads need no token");
  }
  const std::size_t buffered = settingIndex("--max-buffered-bytes");
  if (!given[buffered] && !isSet(buffered)) s.maxBufferedBytes = bufferedBytesFor(s.maxBytes);
  // One secret of the largest size must fit, or it could never be stored.
  if (s.maxBufferedBytes < s.maxBytes) {
    return fail("--max-buffered-bytes (" + std::to_string(s.maxBufferedBytes) +
                ") must be at least --max-bytes (" + std::to_string(s.maxBytes) + ")");
  }
  const std::size_t spare = settingIndex("--spare-bytes");
  if (!given[spare] && !isSet(spare)) s.spareBytes = spareBytesFor(s.maxBytes);
  const std::size_t storedShare = settingIndex("--max-client-stored-bytes");
  if (!given[storedShare] && !isSet(storedShare)) {
    s.maxClientStoredBytes = clientStoredBytesFor(s.maxStoredBytes, s.maxBytes);
  } else if (s.maxClientStoredBytes != 0 && s.maxClientStoredBytes < s.maxBytes) {
    // One secret of the largest size must fit in a share.
    return fail("--max-client-stored-bytes (" + std::to_string(s.maxClientStoredBytes) +
                ") must be 0 or at least --max-bytes (" + std::to_string(s.maxBytes) + ")");
  }
  const std::size_t share = settingIndex("--max-client-buffered-bytes");
  if (!given[share] && !isSet(share)) {
    s.maxClientBufferedBytes = clientBufferedBytesFor(s.maxBufferedBytes, s.maxBytes, s.sendBufferBytes);
  } else if (s.maxClientBufferedBytes < s.maxBytes || s.maxClientBufferedBytes > s.maxBufferedBytes) {
    return fail("--max-client-buffered-bytes (" + std::to_string(s.maxClientBufferedBytes) +
                ") must be at least --max-bytes (" + std::to_string(s.maxBytes) +
                ") and at most --max-buffered-bytes (" + std::to_string(s.maxBufferedBytes) + ")");
  }
  return result;
}

std::size_t loopsFor(const Settings& settings) {
  if (settings.loops != 0) return settings.loops;
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxLoops);
}

std::size_t connectionsAllowed(std::uint64_t descriptorLimit, const Settings& settings) {
  // Two listening sockets and the standard streams; the store's database
  // file, its log and index files for each worker, the sweeper and the
  // readiness check (or a PostgreSQL connection each); and a margin for the
  // libraries' own; and each event loop's few (its epoll, its wake-up and
  // timer descriptors), once the number of loops is settled (loopsFor()).
  const std::uint64_t kept = 5 + 4 * (std::uint64_t{settings.storeWorkers} + 2) + 3 * std::uint64_t{settings.loops} + 32;
  constexpr std::uint64_t kFewest = 16;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(descriptorLimit > kept ? descriptorLimit - kept : 0,
                                                            kFewest, 1'000'000));
}

std::string usageText() {
  std::string out =
      "Usage: vesk-server [options]\n"
      "\n"
      "Stores sealed secrets for vesk and serves the page that opens them.\n"
      "Every option can also be set by the environment variable shown; the option wins.\n"
      "Times are a number of seconds or a span such as 500ms, 90s, 1h30m or 7d;\n"
      "sizes are a number of bytes or take KiB, MiB or GiB.\n"
      "\n";
  constexpr std::size_t kColumn = 32;
  const Settings defaults;
  for (const Setting& setting : kSettings) {
    std::string head = "  " + std::string(setting.option);
    // Appended piece by piece: `" " + std::string(...)` inserts at the
    // front of a temporary, where GCC 12 at -O3 reports a -Wrestrict
    // overlap inside libstdc++ that cannot happen.
    if (!setting.valueName.empty()) {
      head += ' ';
      head += setting.valueName;
    }
    std::string_view help = setting.help;
    std::vector<std::string> lines;
    while (!help.empty()) {
      const std::size_t newline = help.find('\n');
      lines.emplace_back(help.substr(0, newline));
      help = newline == std::string_view::npos ? std::string_view{} : help.substr(newline + 1);
    }
    // A help that ends in a line feed has its default on a line of its own.
    if (setting.help.ends_with('\n')) lines.emplace_back();
    const Shown shown = setting.shown(defaults);
    std::string defaultText;
    if (!shown.value.empty()) {
      defaultText = "(default " + shown.value + (shown.note.empty() ? ")" : ": " + shown.note + ")");
    } else if (!shown.note.empty()) {
      defaultText = "(default: " + shown.note + ")";
    }
    if (!defaultText.empty()) lines.back() += (lines.back().empty() ? "" : " ") + defaultText;
    if (head.size() + 1 < kColumn) {
      head.resize(kColumn, ' ');
      out += head + lines.front() + "\n";
    } else {
      out += head + "\n" + std::string(kColumn, ' ') + lines.front() + "\n";
    }
    for (std::size_t i = 1; i < lines.size(); ++i) out += std::string(kColumn, ' ') + lines[i] + "\n";
    out += std::string(kColumn, ' ') + "[" + std::string(setting.variable) + "]\n";
  }
  out += "  --check                       read every setting and the token file, say whether\n";
  out += "                                they hold (status 0) or not (status 2) and stop;\n";
  out += "                                no database is opened and no address taken\n";
  out += "  --backup PATH                 copy the SQLite database, while it serves, to PATH\n";
  out += "                                (a new file of mode 0600 that records its time)\n";
  out += "                                and stop\n";
  out += "  --restore PATH                write the backup at PATH as the SQLite database\n";
  out += "                                (which must not exist) and stop; when secrets in it\n";
  out += "                                may have been opened since, say how many and stop\n";
  out += "                                without writing\n";
  out += "  --yes                         with --restore: restore all the same\n";
  out += "  --version                     print the version and stop\n";
  out += "  -h, --help                    show this help and stop\n";
  return out;
}

std::vector<SettingDefault> settingDefaults() {
  const Settings defaults;
  std::vector<SettingDefault> all;
  for (const Setting& setting : kSettings) {
    Shown shown = setting.shown(defaults);
    all.push_back({setting.option, setting.variable, std::move(shown.value), std::move(shown.note)});
  }
  return all;
}

std::string storeText(const Settings& settings) { return storeDescription(settings.store); }

StoreSettings storeSettingsOf(const Settings& settings) {
  return StoreSettings{.where = settings.store,
                       .leaseMillis = settings.openLease.count(),
                       .ticketMillis = settings.ticketLifetime.count(),
                       .maxStoredBytes = settings.maxStoredBytes,
                       .maxClientStoredBytes = settings.maxClientStoredBytes,
                       .workers = settings.storeWorkers,
                       .timeoutMillis = settings.storeTimeout.count(),
                       .spareBytes = settings.spareBytes};
}

std::string urlHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  // Built by appending: at -O3 GCC 12 takes "[" + std::string(host) for an
  // overlapping copy and warns (-Wrestrict), wrongly.
  std::string bracketed;
  bracketed.reserve(host.size() + 2);
  bracketed.append("[").append(host).append("]");
  return bracketed;
}

}  // namespace vesk::server
