// The settings of vesk-server, from its options and environment variables
// (an option wins over its variable, a variable over the built-in default).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/failure.hpp"

namespace vesk::server {

struct Settings {
  std::string host = "127.0.0.1";  // without the brackets of an IPv6 address
  int port = 8787;                 // 0: the system picks a free port
  std::string basePath = "/vesk";  // "" serves at the root; never ends in "/"
  std::string databasePath = "vesk.db";
  std::size_t maxBytes = std::size_t{64} << 20;  // largest sealed blob accepted
  std::int64_t maxLifetime = 30 * 86400;         // largest expires_in, seconds
  std::string tokenFile;  // empty: uploads need no token
  std::int64_t sweepInterval = 5;  // seconds between deletions of expired secrets
};

// Bounds of the size and lifetime settings. A sealed blob holds at least a
// nonce and a tag; the upper bound keeps a blob, and its base64 in an answer,
// well inside what SQLite stores in one value (about 1 GB).
inline constexpr std::size_t kMinBlobBytes = 28;
inline constexpr std::size_t kMaxBytesCeiling = std::size_t{512} << 20;
inline constexpr std::int64_t kMaxLifetimeCeiling = std::int64_t{100} * 365 * 86400;

struct Invocation {
  Settings settings;
  bool help = false;  // -h or --help: print usageText() and stop
};

// Looks up an environment variable; nullopt when it is unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the command-line arguments (without the program name) and the
// environment. Fails with a message naming the option or variable at fault.
// A variable set to the empty string counts as unset.
Result<Invocation> parseSettings(std::span<const std::string_view> args, const Environment& env);

// The text printed for --help, ending in a line feed.
std::string_view usageText();

// The address as it stands in a URL: "[::1]" for an IPv6 host.
std::string urlHost(const Settings& settings);

}  // namespace vesk::server
