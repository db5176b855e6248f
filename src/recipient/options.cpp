// vesk-open's command line, read with getopt_long. getopt_long prints its
// own complaints unless told not to; here it is told not to, and the
// complaints are made into texts for main to print.
#include <getopt.h>

#include <string>

#include "recipient/messages.hpp"
#include "recipient/recipient.hpp"
#include "service/service.hpp"

namespace vesk {
namespace {

namespace text = open_messages;

// Values of the options that have no short form.
enum : int { kPassphraseFile = 256, kVersion, kStatus, kDelete };

constexpr option kLongOptions[] = {
    {"output", required_argument, nullptr, 'o'},
    {"passphrase-file", required_argument, nullptr, kPassphraseFile},
    {"force", no_argument, nullptr, 'f'},
    {"status", no_argument, nullptr, kStatus},
    {"delete", no_argument, nullptr, kDelete},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};
// The leading ":" makes a missing value its own answer.
constexpr char kShortOptions[] = ":o:fqh";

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
         "\n"
         "  -o, --output PATH          where the secret goes: a file, a folder, or - for\n"
         "                             standard output (default: a text to standard\n"
         "                             output, a file into the current folder under its\n"
         "                             own name)\n"
         "      --passphrase-file PATH read the passphrase from the first line of PATH\n"
         "  -f, --force                replace an existing file\n"
         "      --status               say on standard output whether the secret can be\n"
         "                             opened, how many more times and until when;\n"
         "                             nothing is counted\n"
         "      --delete               delete the secret from the service\n"
         "  -q, --quiet                say nothing on standard error but failures\n"
         "  -h, --help                 show this help and exit\n"
         "      --version              show the version and exit\n"
         "\n"
         "A link that needs a passphrase takes it from --passphrase-file, else from\n"
         "VESK_PASSPHRASE, else from a prompt on the terminal, three times at most. A\n"
         "passphrase may be up to " + std::to_string(kLongestPassphrase >> 10) +
         " KiB long, from a file or typed. It is checked\n"
         "before anything is fetched, so a wrong one costs no view. Asking the status\n"
         "or deleting needs neither the passphrase nor the key: the link without its\n"
         "\"#...\" part will do.\n"
         "\n"
         "The secret arrives wrapped under a key of this open's own, which the service\n"
         "hands over, and counts the view for, only once all of it is here. While\n"
         "someone else is opening it, vesk-open waits and tries again, for up to\n" +
         std::to_string(kLongestWait.count() / 60) +
         " minutes.\n"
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
    const int got = getopt_long(argc, argv, kShortOptions, kLongOptions, &longIndex);
    if (got == -1) break;
    const auto openingOnly = [&forOpening, longIndex, got] {
      if (!forOpening.empty()) return;
      forOpening = longIndex >= 0 ? "--" + std::string(kLongOptions[longIndex].name)
                                  : std::string("-") + static_cast<char>(got);
    };
    switch (got) {
      case 'o':
        options.output = optarg;
        openingOnly();
        break;
      case kPassphraseFile:
        options.passphraseFile = optarg;
        openingOnly();
        break;
      case 'f':
        options.force = true;
        openingOnly();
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
