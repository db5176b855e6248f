// Option declaration, the command-line parser and the usage listing.
#include "frontend/options.hpp"

#include <array>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/text.hpp"

namespace vesk {

namespace {

enum class OptionName { at, burn, expire, file, passphrase, token, url, views };

// The options in byte order of their names, as the usage listing shows them.
struct OptionInfo {
  std::string_view name;
  OptionName id;
  std::string_view typeWord;  // empty for the on/off option
  std::string_view help;
};

constexpr std::array<OptionInfo, 8> kOptions{{
    {"at", OptionName::at, "string", "do not allow access before this RFC3339 time"},
    {"burn", OptionName::burn, "", "delete on first successful view"},
    {"expire", OptionName::expire, "string",
     "lifetime: a duration (30m, 1h, 24h) or a whole number of days written Nd (7d)"},
    {"file", OptionName::file, "string", "read the secret from this file instead of stdin"},
    {"passphrase", OptionName::passphrase, "string",
     "wrap the key with a passphrase (recipient must enter it)"},
    {"token", OptionName::token, "string",
     "bearer token (default: $VESK_TOKEN or ~/.config/vesk/token; not needed on a public "
     "instance)"},
    {"url", OptionName::url, "string", "Vesk base URL"},
    {"views", OptionName::views, "int", "maximum number of views"},
}};

// The parser's messages, in one place.
std::string badSyntax(std::string_view arg) { return "bad flag syntax: " + std::string(arg); }
std::string notDefined(std::string_view name) {
  return "flag provided but not defined: -" + std::string(name);
}
std::string needsArgument(std::string_view name) {
  return "flag needs an argument: -" + std::string(name);
}
std::string invalidBoolean(std::string_view value, std::string_view name) {
  return "invalid boolean value " + quotedForm(value) + " for -" + std::string(name) +
         ": parse error";
}
std::string invalidValue(std::string_view value, std::string_view name, std::string_view why) {
  return "invalid value " + quotedForm(value) + " for flag -" + std::string(name) + ": " +
         std::string(why);
}
std::string unexpectedArgument(std::string_view word) {
  return "unexpected argument " + quotedForm(word) +
         ": options come first, and a file is shared with -file";
}
// A yes/no word right after a bare -burn: the user meant it as the value.
std::string detachedBoolean(std::string_view word) {
  return "unexpected argument " + quotedForm(word) +
         ": a yes/no option takes its value attached, as -burn=" + std::string(word);
}
constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kOutOfRange = "value out of range";

std::optional<bool> parseBool(std::string_view word) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == no) return false;
  }
  return std::nullopt;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

EnvLookup processEnvironment() {
  return [](const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
  };
}

SecretBuffer defaultUrl(const EnvLookup& env) {
  std::string_view url = env("VESK_URL");
  if (url.empty()) url = env("KOLV_URL");
  if (url.empty()) url = "https://" VESK_DEFAULT_HOST "/vesk";
  return SecretBuffer(url);
}

std::string usageText(std::string_view programName, std::string_view urlDefault) {
  std::string out = "Usage of " + std::string(programName) + ":\n";
  for (const OptionInfo& option : kOptions) {
    out += "  -";
    out += option.name;
    if (!option.typeWord.empty()) {
      out += ' ';
      out += option.typeWord;
    }
    out += "\n    \t";
    out += option.help;
    // Only defaults that differ from the empty value of their kind are shown.
    switch (option.id) {
      case OptionName::expire: out += " (default " + quotedForm(Options{}.expire) + ")"; break;
      case OptionName::url: out += " (default " + quotedForm(urlDefault) + ")"; break;
      case OptionName::views: out += " (default " + std::to_string(Options{}.views) + ")"; break;
      default: break;
    }
    out += '\n';
  }
  return out;
}

std::expected<std::int64_t, std::string> parseInteger(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(std::string(kParseError));

  int base = 10;
  // An underscore is allowed only after a digit or right after a prefix.
  bool afterDigitOrPrefix = false;
  if (s.size() >= 2 && s[0] == '0') {
    switch (s[1]) {
      case 'x': case 'X': base = 16; break;
      case 'o': case 'O': base = 8; break;
      case 'b': case 'B': base = 2; break;
      default: base = 8; break;  // a leading 0 alone means octal
    }
    if (base != 8 || s[1] == 'o' || s[1] == 'O') {
      s.remove_prefix(2);
      afterDigitOrPrefix = true;
      if (s.empty()) return std::unexpected(std::string(kParseError));
    }
  }

  // The magnitude may reach 2^63 for the most negative value.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  bool tooLarge = false;
  bool sawDigit = false;
  for (char c : s) {
    if (c == '_') {
      if (!afterDigitOrPrefix) return std::unexpected(std::string(kParseError));
      afterDigitOrPrefix = false;
      continue;
    }
    const int digit = digitValue(c);
    if (digit >= base) return std::unexpected(std::string(kParseError));
    sawDigit = true;
    afterDigitOrPrefix = true;
    const auto d = static_cast<std::uint64_t>(digit);
    const auto b = static_cast<std::uint64_t>(base);
    if (tooLarge || magnitude > (kLimit - d) / b) {
      tooLarge = true;  // keep checking the syntax, which is reported first
    } else {
      magnitude = magnitude * b + d;
    }
  }
  // A trailing underscore leaves afterDigitOrPrefix false.
  if (!sawDigit || !afterDigitOrPrefix) return std::unexpected(std::string(kParseError));
  if (tooLarge || (!negative && magnitude == kLimit)) {
    return std::unexpected(std::string(kOutOfRange));
  }
  if (negative) {
    return magnitude == kLimit ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
  }
  return static_cast<std::int64_t>(magnitude);
}

namespace {

// An argument that starts with "-" or "--", read as a name and perhaps a
// value attached with "=".
struct OptionWord {
  std::string_view name;
  std::optional<std::string_view> attached;
  std::size_t valueOffset = 0;  // where the attached value starts in the argument
};

// nullopt when the argument has no name after its dashes ("---x", "-=x").
std::optional<OptionWord> splitOptionWord(std::string_view arg) {
  std::string_view rest = arg.substr(1);
  if (rest[0] == '-') rest.remove_prefix(1);
  if (rest.empty() || rest[0] == '-' || rest[0] == '=') return std::nullopt;
  OptionWord word{rest, std::nullopt, 0};
  if (const std::size_t eq = rest.find('=', 1); eq != std::string_view::npos) {
    word.name = rest.substr(0, eq);
    word.attached = rest.substr(eq + 1);
    word.valueOffset = arg.size() - word.attached->size();
  }
  return word;
}

const OptionInfo* findOption(std::string_view name) {
  for (const OptionInfo& candidate : kOptions) {
    if (candidate.name == name) return &candidate;
  }
  return nullptr;
}

// Stores the value of an option that takes one, noting where a passphrase or
// a token stood; the refusal's message when the value is not one it takes.
std::optional<std::string> storeValue(const OptionInfo& option, std::string_view value, ValuePlace place,
                                      ParsedOptions& parsed) {
  Options& options = parsed.options;
  switch (option.id) {
    case OptionName::at: options.at = value; break;
    case OptionName::expire: options.expire = value; break;
    case OptionName::file: options.file = value; break;
    case OptionName::passphrase:
      options.passphrase.assign(value);
      parsed.passphraseArgs.push_back(place);
      break;
    case OptionName::token:
      options.token.assign(value);
      parsed.tokenArgs.push_back(place);
      break;
    case OptionName::url:
      options.url.assign(value);
      break;
    case OptionName::views: {
      const auto number = parseInteger(value);
      if (!number) return invalidValue(value, option.name, number.error());
      options.views = *number;
      break;
    }
    case OptionName::burn: break;
  }
  return std::nullopt;
}

// Fills `parsed` from the arguments; returns how parsing ended when it ends
// the process (a rejection or a request for help).
std::optional<RunEnd> parseInto(std::span<const std::string_view> args,
                                std::string_view urlDefault, ParsedOptions& parsed) {
  const std::string_view programName = args.empty() ? std::string_view("vesk") : args[0];
  const auto reject = [&](const std::string& message) {
    return RunEnd{RunEnd::Kind::rejected, message + "\n" + usageText(programName, urlDefault)};
  };

  parsed.options.url.assign(urlDefault);
  Options& options = parsed.options;

  // A word that is not an option is refused rather than ending the options:
  // every option after it would otherwise be dropped without a word, a
  // passphrase included. A lone "-" or "--" may still close the line, as
  // nothing then follows it to be dropped.
  bool afterBareBurn = false;
  std::size_t i = 1;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (arg == "-" || arg == "--") {
      if (i + 1 < args.size()) return reject(unexpectedArgument(args[i + 1]));
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      if (afterBareBurn && parseBool(arg)) return reject(detachedBoolean(arg));
      return reject(unexpectedArgument(arg));
    }
    afterBareBurn = false;
    const std::size_t argIndex = i++;

    const std::optional<OptionWord> word = splitOptionWord(arg);
    if (!word) return reject(badSyntax(arg));
    const std::string_view name = word->name;
    const std::optional<std::string_view>& attached = word->attached;

    const OptionInfo* option = findOption(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        return RunEnd{RunEnd::Kind::help, usageText(programName, urlDefault)};
      }
      return reject(notDefined(name));
    }

    if (option->id == OptionName::burn) {
      // The next argument is never taken as the on/off option's value.
      if (!attached) {
        options.burn = true;
        afterBareBurn = true;
        continue;
      }
      const auto on = parseBool(*attached);
      if (!on) return reject(invalidBoolean(*attached, name));
      options.burn = *on;
      continue;
    }

    ValuePlace place{argIndex, word->valueOffset};
    std::string_view value;
    if (attached) {
      value = *attached;
    } else {
      if (i >= args.size()) return reject(needsArgument(name));
      place = ValuePlace{i, 0};
      value = args[i++];
    }

    if (auto refused = storeValue(*option, value, place, parsed)) return reject(*refused);
  }
  return std::nullopt;
}

}  // namespace

std::expected<ParsedOptions, RunEnd> parseCommandLine(std::span<const std::string_view> args,
                                                      std::string_view urlDefault) {
  ParsedOptions parsed;
  if (std::optional<RunEnd> end = parseInto(args, urlDefault, parsed)) {
    return std::unexpected(std::move(*end));
  }
  return parsed;
}

}  // namespace vesk
