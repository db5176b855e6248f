// vesk-open's command line, read with getopt_long. getopt_long prints its
// own complaints unless told not to; here it is told not to, and the
// complaints are made into texts for main to print.
#include <getopt.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "recipient/messages.hpp"
#include "recipient/recipient.hpp"
#include "service/service.hpp"

namespace vesk {
namespace {

namespace text = open_messages;

// Values of the options that have no short form.
enum : int { kPassphraseFile = 256, kVersion, kStatus, kDelete };

// vesk-open's options, once: what getopt_long is given, the help's option
// list and which options only opening uses all follow from this table.
struct OpenOption {
  char shortName;              // '\0': none
  const char* name;            // the long name, without "--"
  int value;                   // what getopt_long returns for it
  std::string_view valueName;  // empty: the option takes no value
  std::string_view help;       // its lines in the help, '\n' between them
  bool openingOnly;            // refused with --status and --delete
  std::string_view variable;   // what stands in when it is not given, if any
};

constexpr OpenOption kOptions[] = {
    {'o', "output", 'o', "PATH",
     "where the secret goes: a file, a folder, or - for\n"
     "standard output (default: a text to standard\n"
     "output, a file into the current folder under its\n"
     "own name)",
     true, {}},
    {'\0', "passphrase-file", kPassphraseFile, "PATH", "read the passphrase from the first line of PATH", true,
     text::kPassphraseVariable},
    {'f', "force", 'f', {}, "replace an existing file", true, {}},
    {'\0', "status", kStatus, {},
     "say on standard output whether the secret can be\n"
     "opened, how many more times and until when;\n"
     "nothing is counted",
     false, {}},
    {'\0', "delete", kDelete, {}, "delete the secret from the service", false, {}},
    {'q', "quiet", 'q', {}, "say nothing on standard error but failures", false, {}},
    {'h', "help", 'h', {}, "show this help and exit", false, {}},
    {'\0', "version", kVersion, {}, "show the version and exit", false, {}},
};
constexpr std::size_t kOptionCount = std::size(kOptions);

constexpr std::array<option, kOptionCount + 1> longOptions() {
  std::array<option, kOptionCount + 1> out{};
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const OpenOption& known = kOptions[i];
    out[i] = {known.name, known.valueName.empty() ? no_argument : required_argument, nullptr, known.value};
  }
  out[kOptionCount] = {nullptr, 0, nullptr, 0};
  return out;
}
constexpr auto kLongOptions = longOptions();

// The short forms for getopt_long, ":" after each that takes a value. The
// leading ":" makes a missing value its own answer.
constexpr auto kShortOptions = [] {
  std::array<char, 2 + 2 * kOptionCount> out{};
  std::size_t at = 0;
  out[at++] = ':';
  for (const OpenOption& known : kOptions) {
    if (known.shortName == '\0') continue;
    out[at++] = known.shortName;
    if (!known.valueName.empty()) out[at++] = ':';
  }
  return out;
}();

// The table's entry for what getopt_long returned, or nullptr (for '?' and
// ':').
constexpr const OpenOption* optionOf(int value) {
  for (const OpenOption& known : kOptions) {
    if (known.value == value) return &known;
  }
  return nullptr;
}

// What stands in for the passphrase file when none is given.
constexpr std::string_view kPassphraseStandIn = optionOf(kPassphraseFile)->variable;

// The option list of the help: the names and value in one column, the
// help's lines beside them.
std::string optionList() {
  constexpr std::size_t kColumn = 29;
  std::string out;
  for (const OpenOption& known : kOptions) {
    std::string head = known.shortName == '\0' ? std::string("      --") : std::string("  -");
    if (known.shortName != '\0') {
      head += known.shortName;
      head += ", --";
    }
    head += known.name;
    if (!known.valueName.empty()) {
      head += ' ';
      head += known.valueName;
    }
    head.resize(std::max(kColumn, head.size() + 1), ' ');
    std::string_view help = known.help;
    for (bool first = true; !help.empty(); first = false) {
      const std::size_t newline = help.find('\n');
      out += first ? head : std::string(kColumn, ' ');
      out += help.substr(0, newline);
      out += '\n';
      help = newline == std::string_view::npos ? std::string_view{} : help.substr(newline + 1);
    }
  }
  return out;
}

std::unexpected<OpenEnd> rejected(const std::string& problem) {
  return std::unexpected(OpenEnd{OpenEnd::Kind::usage, text::usageFailure(problem)});
}

// The long option of that name (a unique abbreviation counts, as
// getopt_long takes one), or nullptr.
const option* longOption(std::string_view name) {
  const option* found = nullptr;
  for (const option& known : kLongOptions) {
    if (known.name == nullptr || !std::string_view(known.name).starts_with(name)) continue;
    if (name == known.name) return &known;
    found = found == nullptr ? &known : nullptr;
  }
  return found;
}

// The option that getopt_long complains about, as the user wrote it: the
// last argument it read when that is a long option (optopt is 0 for an
// unknown one, or the value of the one meant), else the short option.
std::string writtenOption(std::string_view argument, int shortOption) {
  if (argument.starts_with("--")) {
    const std::string_view name = argument.substr(2, argument.find('=') - 2);
    const option* known = longOption(name);
    if (shortOption == 0 || (known != nullptr && known->val == shortOption)) {
      return "--" + std::string(name);
    }
  }
  return std::string("-") + static_cast<char>(shortOption);
}

}  // namespace

OpenStatus statusOf(OpenEnd::Kind kind) {
  switch (kind) {
    case OpenEnd::Kind::usage: return OpenStatus::usage;
    case OpenEnd::Kind::gone: return OpenStatus::gone;
    case OpenEnd::Kind::notYet: return OpenStatus::notYet;
    case OpenEnd::Kind::help:
    case OpenEnd::Kind::version: return OpenStatus::opened;
    case OpenEnd::Kind::failure: break;
  }
  return OpenStatus::failure;
}

std::string openUsage() {
  return "Usage: vesk-open [OPTION]... [LINK]\n"
         "  or:  vesk-open --status [LINK]\n"
         "  or:  vesk-open --delete [LINK]\n"
         "Open a secret that was shared with vesk: fetch it from the sharing service that\n"
         "the link names, check and open it here, and write it out. Or say whether it\n"
         "can still be opened, or delete it.\n"
         "\n"
         "With no LINK, or when LINK is -, the link is read from the first line of\n"
         "standard input (on a terminal, after the prompt \"Link: \"), which keeps it\n"
         "out of shell history and the process list. White space, a full stop,\n"
         "closing brackets or quotation marks and \"%20\" after a link, as pasting\n"
         "leaves them, are left out, and \"%23\" stands for \"#\".\n"
         "\n" +
         optionList() +
         "\n"
         "A link that needs a passphrase takes it from --passphrase-file, else from\n" +
         std::string(kPassphraseStandIn) +
         ", else from a prompt on the terminal, three times at most. A\n"
         "passphrase may be up to " + std::to_string(kLongestPassphrase >> 10) +
         " KiB long, from a file or typed. It is checked\n"
         "before anything is fetched, so a wrong one costs no view. Asking the status\n"
         "or deleting needs neither the passphrase nor the key: the link without its\n"
         "\"#...\" part will do.\n"
         "\n"
         "The secret arrives wrapped under a key of this open's own, which the service\n"
         "hands over, and counts the view for, only once all of it is here. While\n"
         "someone else is opening it, vesk-open tries again as the service asks, until\n"
         "their hold, as the service announces it, has ended (at least " +
         std::to_string(kLongestWait.count() / 60) + " minutes, at\n"
         "most " + std::to_string(kLongestHold.count() / 60) +
         " minutes). Anyone holding the link can keep the secret in use by\n"
         "opening it again; the sender's delete ends that.\n"
         "\n"
         "Nothing is written until the whole secret has been checked. A text goes to\n"
         "standard output exactly as sent, or with control characters shown escaped\n"
         "when standard output is a terminal. A file is saved with mode 0600 under its\n"
         "base name, without folders or invisible characters; it never replaces a file\n"
         "without --force (-o names a file that must not exist; a file's own name that\n"
         "is taken becomes \"NAME (1).EXT\").\n"
         "\n"
         "The service's answer is read up to " +
         std::to_string(kOpenAnswerLimit >> 20) +
         " MiB: the largest secret a vesk-server hands out\n"
         "(" + std::to_string(kLargestSealedBlob >> 20) + " MiB) and room.\n"
         "\n"
         "Exit status:\n"
         "  0  opened; with --status, it can be opened or is being opened right now;\n"
         "     with --delete, it was deleted\n"
         "  1  failure: network, refusal by the service, damaged link, wrong passphrase,\n"
         "     someone else opening it for longer than the wait\n"
         "  2  bad command line\n"
         "  3  gone: expired, opened as often as allowed, deleted, or never existed\n"
         "  4  not available yet (the time is shown)\n";
}

std::expected<ParsedOpenOptions, OpenEnd> parseOpenCommandLine(int argc, char** argv) {
  ParsedOpenOptions parsed;
  OpenOptions& options = parsed.options;
  // 0 starts getopt_long afresh, so that a process may parse more than once.
  optind = 0;
  opterr = 0;
  // The first option given that only opening uses, by the name it was
  // given under.
  std::string forOpening;
  for (;;) {
    int longIndex = -1;
    const int got = getopt_long(argc, argv, kShortOptions.data(), kLongOptions.data(), &longIndex);
    if (got == -1) break;
    const OpenOption* known = optionOf(got);
    if (known != nullptr && known->openingOnly && forOpening.empty()) {
      forOpening = longIndex >= 0 ? "--" + std::string(known->name) : std::string("-") + static_cast<char>(got);
    }
    switch (got) {
      case 'o':
        options.output = optarg;
        break;
      case kPassphraseFile:
        options.passphraseFile = optarg;
        break;
      case 'f':
        options.force = true;
        break;
      case kStatus:
      case kDelete: {
        const OpenTask task = got == kStatus ? OpenTask::status : OpenTask::remove;
        if (options.task != OpenTask::open && options.task != task) {
          return rejected(std::string(text::kStatusWithDelete));
        }
        options.task = task;
        break;
      }
      case 'q': options.quiet = true; break;
      case 'h': return std::unexpected(OpenEnd{OpenEnd::Kind::help, openUsage()});
      case kVersion: return std::unexpected(OpenEnd{OpenEnd::Kind::version, text::versionText()});
      case ':': return rejected(text::missingValue(writtenOption(argv[optind - 1], optopt)));
      default: {
        const std::string_view argument = argv[optind - 1];
        const std::string written = writtenOption(argument, optopt);
        // A long option given a value it does not take is named as such.
        if (written.starts_with("--") && argument.find('=') != std::string_view::npos &&
            longOption(written.substr(2)) != nullptr) {
          return rejected(text::unexpectedValue(written));
        }
        return rejected(text::unknownOption(written));
      }
    }
  }
  if (options.task != OpenTask::open && !forOpening.empty()) {
    return rejected(text::onlyForOpening(forOpening, options.task == OpenTask::status ? "--status" : "--delete"));
  }
  if (argc - optind > 1) return rejected(std::string(text::kTooManyLinks));
  if (optind < argc) {
    parsed.linkArgument = argv[optind];
    options.link.assign(argv[optind]);
  }
  return parsed;
}

}  // namespace vesk
