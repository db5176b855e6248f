// The command-line parser against a plain model of the option rules: the
// outcome (options, help, or a rejection and its message, a stray word
// included) must agree, and the recorded places of passphrase and token
// values must point at them.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.hpp"
#include "frontend/options.hpp"
#include "reference.hpp"

namespace {

// Cuts the fuzz input into an argument vector, runs it through both a reference parser and
// vesk::parseCommandLine, and aborts at the first difference, which the fuzzer reports as a crash.
// The reference returns one record holding the outcome, the options and every secret value it met.
// Those values are views into the same argument bytes the real parser is given, so the place check
// can compare addresses as well as text. Places are checked last, once both sides have accepted
// the line and agree on the options.
const std::string kUrlDefault = "https://vesk.example/vesk";

struct Expected {
  vesk::RunEnd::Kind kind = vesk::RunEnd::Kind::failure;  // failure stands for success here
  std::string message;                                    // the rejection line
  vesk::Options options;
  // Every passphrase and token value given, in order, the overridden ones too.
  std::vector<std::string_view> passphrases;
  std::vector<std::string_view> tokens;
};

// Other spellings, such as "tRUE" or the empty word of "-burn=", give nullopt. A result of false
// still counts as a recognised word.
std::optional<bool> yesNo(std::string_view word) {
  if (word == "1" || word == "t" || word == "T" || word == "TRUE" || word == "true" ||
      word == "True") {
    return true;
  }
  if (word == "0" || word == "f" || word == "F" || word == "FALSE" || word == "false" ||
      word == "False") {
    return false;
  }
  return std::nullopt;
}

Expected model(const std::vector<std::string_view>& args) {
  Expected e;
  e.options.url.assign(kUrlDefault);
  // Moves e out, so each call must be returned at once and e not touched afterwards.
  const auto reject = [&e](std::string message) {
    e.kind = vesk::RunEnd::Kind::rejected;
    e.message = std::move(message);
    return std::move(e);
  };
  const std::string unexpected = "unexpected argument ";
  const std::string optionsFirst = ": options come first, and a file is shared with -file";
  bool bareBurnBefore = false;
  // The step is left out of the loop header because an option uses up one argument or two.
  for (std::size_t i = 1; i < args.size();) {
    const std::string_view arg = args[i];
    // "-" or "--" may only close the line; the word after either is refused.
    if (arg == "-" || arg == "--") {
      if (i + 1 == args.size()) break;
      return reject(unexpected + vesk::quotedForm(args[i + 1]) + optionsFirst);
    }
    if (arg.empty() || arg[0] != '-') {
      // Tests that the optional holds a value, not that it is true, so "-burn false" gets the hint
      // about attached values just as "-burn true" does.
      if (bareBurnBefore && yesNo(arg)) {
        return reject(unexpected + vesk::quotedForm(arg) +
                      ": a yes/no option takes its value attached, as -burn=" + std::string(arg));
      }
      return reject(unexpected + vesk::quotedForm(arg) + optionsFirst);
    }
    bareBurnBefore = false;
    ++i;
    // A lone "-" or "--" was dealt with above, so arg[1] exists and rest is never empty.
    // "--views=3" leaves "views=3", while "---x" leaves "-x" and is refused next.
    const std::string_view rest = arg.substr(arg[1] == '-' ? 2 : 1);
    if (rest[0] == '-' || rest[0] == '=') return reject("bad flag syntax: " + std::string(arg));
    const std::size_t eq = rest.find('=', 1);
    const std::string_view name = rest.substr(0, eq);
    std::optional<std::string_view> attached;
    // Only the first "=" splits: "-file=a=b" gives the value "a=b". "-file=" attaches an empty
    // value, which is not the same as none and so does not take the next argument.
    if (eq != std::string_view::npos) attached = rest.substr(eq + 1);

    static const std::vector<std::string_view> kNames = {
        "expire", "views", "burn", "at", "file", "passphrase", "url", "token"};
    bool known = false;
    for (std::string_view candidate : kNames) known = known || candidate == name;
    if (!known) {
      // Arguments are judged left to right, so a faulty option before -h is rejected before help
      // is reached.
      if (name == "help" || name == "h") {
        e.kind = vesk::RunEnd::Kind::help;
        return e;
      }
      return reject("flag provided but not defined: -" + std::string(name));
    }
    if (name == "burn") {
      if (!attached) {
        e.options.burn = true;
        bareBurnBefore = true;
        continue;
      }
      const auto on = yesNo(*attached);
      if (!on) {
        return reject("invalid boolean value " + vesk::quotedForm(*attached) + " for -burn: parse error");
      }
      e.options.burn = *on;
      continue;
    }
    std::string_view value;
    if (attached) {
      value = *attached;
    } else if (i < args.size()) {
      // The next argument is taken whatever it looks like: "-passphrase -burn" sets the passphrase
      // to "-burn" and leaves burn alone.
      value = args[i++];
    } else {
      return reject("flag needs an argument: -" + std::string(name));
    }
    if (name == "expire") e.options.expire = value;
    if (name == "at") e.options.at = value;
    if (name == "file") e.options.file = value;
    if (name == "url") e.options.url.assign(value);
    if (name == "passphrase") {
      e.options.passphrase.assign(value);
      // Options keep the last value, but this list grows each time: "-passphrase a -passphrase b"
      // stores "b" and records both.
      e.passphrases.push_back(value);
    }
    if (name == "token") {
      e.options.token.assign(value);
      e.tokens.push_back(value);
    }
    if (name == "views") {
      // Accepts "0x1F" as 31 and "1_0" as 10. Negative numbers pass too, as the only range applied
      // is that of a signed 64-bit integer.
      const auto number = vesk::fuzz::integerValue(value);
      if (!number) {
        return reject("invalid value " + vesk::quotedForm(value) + " for flag -views: " +
                      number.error());
      }
      e.options.views = *number;
    }
  }
  return e;
}

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "options: %s\n", what);
  std::abort();
}

// The caller blanks these places in the process's memory, so each must be
// exactly where a given value stands.
void checkPlaces(const std::vector<vesk::ValuePlace>& places,
                 const std::vector<std::string_view>& values,
                 const std::vector<std::string_view>& args) {
  // Equal counts keep values[k] within bounds in the loop below.
  if (places.size() != values.size()) fault("records another number of values than were given");
  for (std::size_t k = 0; k < places.size(); ++k) {
    const vesk::ValuePlace& place = places[k];
    // Index 0 is the program's name. An offset equal to the argument's size is allowed, since
    // "-token=" has its empty value at offset 7 of 7.
    if (place.index == 0 || place.index >= args.size() || place.offset > args[place.index].size()) {
      fault("records a value place outside the arguments");
    }
    const std::string_view at = args[place.index].substr(place.offset);
    // The view runs to the argument's end, so the value must fill all of it. Comparing addresses
    // catches a place that holds equal text elsewhere, as in "-token a -passphrase a".
    if (at != values[k] || at.data() != values[k].data()) {
      fault("records a place that does not hold the value given");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input is the argument vector after the program's name, NUL between
  // arguments; a NUL cannot stand inside an argument anyway.
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args = {"vesk"};
  // The bound is inclusive so that a trailing NUL yields a last empty argument: "a" and a NUL give
  // "a" and "".
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = std::min(input.find('\0', start), input.size());
    // Empty input still enters the loop once; without this test it would add an empty argument
    // instead of leaving the program's name alone.
    if (size > 0) args.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  const Expected want = model(args);
  const auto got = vesk::parseCommandLine(args, kUrlDefault);
  const std::string usage = vesk::usageText("vesk", kUrlDefault);

  if (!got) {
    if (got.error().kind != want.kind) fault("ends in another way than the model");
    // The usage text comes from the program itself, so this checks where it appears, not its
    // wording.
    const std::string expected =
        want.kind == vesk::RunEnd::Kind::help ? usage : want.message + "\n" + usage;
    if (got.error().text != expected) fault("writes another text than the model");
    return 0;
  }
  if (want.kind != vesk::RunEnd::Kind::failure) fault("accepts a command line the model ends");

  const vesk::Options& o = got->options;
  const vesk::Options& w = want.options;
  if (o.expire != w.expire || o.views != w.views || o.burn != w.burn || o.at != w.at ||
      o.file != w.file || o.passphrase.text() != w.passphrase.text() || o.url.text() != w.url.text() ||
      o.token.text() != w.token.text()) {
    fault("keeps other option values than the model");
  }
  checkPlaces(got->passphraseArgs, want.passphrases, args);
  checkPlaces(got->tokenArgs, want.tokens, args);
  return 0;
}
