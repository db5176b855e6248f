// Option declaration and parsing, and the usage listing. Private to frontend.
#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <cstdint>
#include <cstddef>

#include "frontend/frontend.hpp"

namespace vesk {

// Reads an environment variable; unset and empty are alike (both ""). The
// view is of the environment itself, so a secret in it is never copied
// into memory that is freed unwiped; it lives as long as the environment
// is left as it is.
using EnvLookup = std::function<std::string_view(const char* name)>;

// The process environment.
EnvLookup processEnvironment();

// The default of option url: VESK_URL, else KOLV_URL, else the built-in
// https address of the public instance.
SecretBuffer defaultUrl(const EnvLookup& env);

// The 17-line usage listing, headed by `programName` as invoked.
std::string usageText(std::string_view programName, std::string_view urlDefault);

// Where a value sits in the argument vector: the index of the argument and
// the byte at which the value starts in it (just after "=" for an attached
// value as in "-token=VALUE", 0 when the value is the whole next argument).
struct ValuePlace {
  std::size_t index = 0;
  std::size_t offset = 0;
  friend bool operator==(const ValuePlace&, const ValuePlace&) = default;
};

// Parses the arguments after args[0] (args[0] names the program). Every
// argument must be an option or an option's value; a word that is neither,
// or anything after a lone "-" or "--", is rejected. A rejection yields
// RunEnd::Kind::rejected with the message line and the usage listing, a
// request for help RunEnd::Kind::help with the usage listing.
// The places of every passphrase and token value given, the overridden ones
// included, are recorded so the caller can blank them in the process's
// argument memory.
struct ParsedOptions {
  Options options;
  std::vector<ValuePlace> passphraseArgs;
  std::vector<ValuePlace> tokenArgs;
};
std::expected<ParsedOptions, RunEnd> parseCommandLine(std::span<const std::string_view> args,
                                                      std::string_view urlDefault);

// The integer syntax of views: sign, 0x/0o/0b/0 prefixes, single underscores
// between digits. Fails with "parse error" or "value out of range".
std::expected<std::int64_t, std::string> parseInteger(std::string_view text);

}  // namespace vesk
