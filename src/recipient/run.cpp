// One run of vesk-open: everything that can be checked here is checked
// before the requests that spend a view; and the runs that ask a secret's
// state or delete it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "common/system.hpp"
#include "common/text.hpp"
#include "recipient/messages.hpp"
#include "recipient/recipient.hpp"
#include "recipient/save.hpp"
#include "sealing/sealing.hpp"
#include "service/service.hpp"

namespace vesk {
namespace {

namespace text = open_messages;

// A link is a few hundred bytes; a first line longer than this is no link.
constexpr std::size_t kLongestLinkLine = 64 << 10;

std::unexpected<OpenEnd> failed(std::string message) {
  return std::unexpected(OpenEnd{OpenEnd::Kind::failure, std::move(message)});
}

// The first line of the descriptor, without its line ending; the bytes
// after it are left unread where the descriptor allows. `tooLong` names the
// failure when the line exceeds `most` bytes.
std::expected<SecretBuffer, int> firstLine(int fd, std::size_t most, bool& tooLong) {
  SecretBuffer line;
  tooLong = false;
  char byte = 0;
  for (;;) {
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(errno);
    if (got == 0 || byte == '\n') break;
    if (line.size() == most) {
      tooLong = true;
      break;
    }
    line.push_back(byte);
  }
  byte = 0;
  if (!line.empty() && line.text().back() == '\r') line.resize(line.size() - 1);
  return line;
}

// The link, from the options or from standard input (asked for on a
// terminal); trimmed of white space.
std::expected<SecretBuffer, OpenEnd> linkText(const OpenOptions& options, const OpenSurroundings& around) {
  if (!options.link.empty() && options.link.text() != "-") {
    return SecretBuffer(trimSpace(options.link.text()));
  }
  if (around.askLink) around.askLink(text::kLinkPrompt);
  bool tooLong = false;
  auto line = firstLine(around.stdinFd, kLongestLinkLine, tooLong);
  if (!line) return failed(text::readStdinFailed(line.error()));
  if (tooLong) return failed(std::string(text::kLinkLineTooLong));
  SecretBuffer link(trimSpace(line->text()));
  if (link.empty()) return failed(std::string(text::kNoLinkOnStdin));
  return link;
}

// Where the secret goes, settled before anything is fetched.
struct Destination {
  bool toStandardOutput = false;
  std::string folder;  // a file's own name goes here
  std::string path;    // or exactly here
};

std::expected<Destination, OpenEnd> destinationOf(const OpenOptions& options,
                                                  const OpenSurroundings& around) {
  Destination destination;
  if (options.output == "-") {
    destination.toStandardOutput = true;
    return destination;
  }
  if (options.output.empty()) {
    destination.folder = around.folder;
    return destination;
  }
  struct stat status {};
  if (::stat(options.output.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) {
      destination.folder = options.output;
      return destination;
    }
    if (!options.force) return failed(text::outputExists(options.output));
  } else if (errno != ENOENT) {
    return failed(text::outputFolderMissing(options.output, systemReason(errno)));
  } else {
    // The file is to be made: its folder must be there.
    const std::size_t slash = options.output.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : options.output.substr(0, slash + 1);
    struct stat folderStatus {};
    if (::stat(folder.c_str(), &folderStatus) != 0) {
      return failed(text::outputFolderMissing(options.output, systemReason(errno)));
    }
    if (!S_ISDIR(folderStatus.st_mode)) {
      return failed(text::outputFolderMissing(options.output, systemReason(ENOTDIR)));
    }
  }
  destination.path = options.output;
  return destination;
}

// The passphrase from the file or the environment; nullopt when neither
// gives one.
using GivenPassphrase = std::expected<std::optional<SecretBuffer>, OpenEnd>;
GivenPassphrase givenPassphrase(const OpenOptions& options, const OpenSurroundings& around) {
  if (!options.passphraseFile.empty()) {
    const UniqueFd file(::open(options.passphraseFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
      return failed(text::passphraseFileFailed(options.passphraseFile, systemReason(errno)));
    }
    bool tooLong = false;
    auto line = firstLine(file.get(), kLongestPassphrase, tooLong);
    if (!line) return failed(text::passphraseFileFailed(options.passphraseFile, systemReason(line.error())));
    // Cut short, it would only be refused later as the wrong passphrase.
    if (tooLong) return failed(text::passphraseFileFailed(options.passphraseFile, text::kPassphraseLineTooLong));
    if (line->empty()) {
      return failed(text::passphraseFileFailed(options.passphraseFile, text::kEmptyPassphraseLine));
    }
    return GivenPassphrase(std::in_place, std::move(*line));
  }
  if (around.environment) {
    const std::string_view value = around.environment(std::string(text::kPassphraseVariable).c_str());
    if (!value.empty()) return GivenPassphrase(std::in_place, SecretBuffer(value));
  }
  return std::optional<SecretBuffer>{};
}

// The content key: from the fragment, or unwrapped with the passphrase,
// asked for on the terminal (a few times) when no other source gives it.
std::expected<SecretBuffer, OpenEnd> contentKeyOf(const KeyFragment& fragment,
                                                  const OpenOptions& options,
                                                  const OpenSurroundings& around) {
  if (!fragment.needsPassphrase()) return SecretBuffer(fragment.contentKey.bytes());
  auto given = givenPassphrase(options, around);
  if (!given) return std::unexpected(std::move(given.error()));
  const auto refusal = [](const Failure& failure) {
    return failed(failure.kind == FailureKind::wrongPassphrase ? text::wrongPassphrase(failure.message)
                                                               : failure.message);
  };
  if (given->has_value()) {
    auto key = unwrapContentKey(fragment, (*given)->text());
    if (key) return std::move(*key);
    return refusal(key.error());
  }
  // On the terminal a wrong passphrase is asked again, with the tries left.
  std::string prompt(text::kPrompt);
  for (int tries = 1;; ++tries) {
    if (!around.askPassphrase) return failed(std::string(text::kNoPassphrase));
    auto passphrase = around.askPassphrase(prompt);
    if (!passphrase) {
      return failed(passphrase.error() == PromptEnd::tooLong ? std::string(text::kTypedPassphraseTooLong)
                                                             : std::string(text::kNoPassphrase));
    }
    auto key = unwrapContentKey(fragment, passphrase->text());
    if (key) return std::move(*key);
    if (key.error().kind != FailureKind::wrongPassphrase || tries >= text::kPromptTries) {
      return refusal(key.error());
    }
    prompt = text::triesLeft(text::kPromptTries - tries) + std::string(text::kPrompt);
  }
}

std::chrono::steady_clock::time_point nowOf(const OpenSurroundings& around) {
  return around.now ? around.now() : std::chrono::steady_clock::now();
}

void waitFor(const OpenSurroundings& around, std::chrono::seconds pause) {
  if (around.wait) {
    around.wait(pause);
  } else {
    std::this_thread::sleep_for(pause);
  }
}

// The wait that the service asks for between tries, kept within the few
// seconds it may ask for, so that a hostile answer cannot stall the run.
std::chrono::seconds pauseAsked(std::optional<std::int64_t> retryAfter) {
  return std::chrono::seconds(std::clamp<std::int64_t>(retryAfter.value_or(2), 1, 5));
}

// The second request of an open, asked again with the same ticket while the
// service cannot answer it: the ticket counts the view once, however often
// it is shown.
Result<KeyAnswer> keyWithTries(std::string_view address, std::string_view ticket,
                               const OpenSurroundings& around) {
  for (int tries = 1;; ++tries) {
    auto key = releaseKey(address, ticket);
    if (key || key.error().kind != FailureKind::unavailable || tries == kKeyTries) return key;
    waitFor(around, std::chrono::seconds(1 << (tries - 1)));
  }
}

// The link from the options or standard input, taken apart, for the runs
// that need the id alone.
std::expected<LinkParts, OpenEnd> linkWithoutKey(const OpenOptions& options, const OpenSurroundings& around) {
  auto link = linkText(options, around);
  if (!link) return std::unexpected(std::move(link.error()));
  auto parts = parseShareLink(link->text(), KeyInLink::optional);
  if (!parts) return failed(std::string(parts.error().message));
  return std::move(*parts);
}

}  // namespace

std::expected<Opened, OpenEnd> runOpen(const OpenOptions& options, const OpenSurroundings& around) {
  // 1. The link, taken apart and checked; nothing is sent for a damaged one.
  auto link = linkText(options, around);
  if (!link) return std::unexpected(std::move(link.error()));
  auto parts = parseShareLink(link->text());
  if (!parts) return failed(text::nothingFetched(parts.error().message));
  auto fragment = parseKeyFragment(parts->fragment.text());
  if (!fragment) return failed(text::nothingFetched(fragment.error().message));

  // 2. Where the secret will go, so that a taken name costs no view.
  auto destination = destinationOf(options, around);
  if (!destination) return std::unexpected(std::move(destination.error()));

  // 3. The key, and so the passphrase, before the view is spent.
  auto key = contentKeyOf(*fragment, options, around);
  if (!key) return std::unexpected(std::move(key.error()));
  fragment->contentKey.wipe();

  // 4. The open: the wrapped blob leased, then its key, which counts the
  // view. While others hold every view left, wait as the service asks.
  const std::string openAt = openAddress(parts->base, parts->id);
  const std::string keyAt = keyAddress(parts->base, parts->id);
  std::optional<std::chrono::steady_clock::time_point> waitingSince;
  std::chrono::seconds longest = kLongestWait;
  bool holdKnown = false;
  int opens = 0;
  SecretBuffer wrapped;
  KeyAnswer released;
  for (;;) {
    auto answer = openSecret(openAt, around.progress);
    if (!answer) return failed(std::move(answer.error().message));
    switch (answer->kind) {
      case OpenAnswer::Kind::gone:
        return std::unexpected(OpenEnd{OpenEnd::Kind::gone, std::string(text::kGone)});
      case OpenAnswer::Kind::notYet:
        return std::unexpected(OpenEnd{OpenEnd::Kind::notYet, text::notYet(answer->availableAt)});
      case OpenAnswer::Kind::inUse: {
        const auto now = nowOf(around);
        if (!waitingSince) {
          waitingSince = now;
          // The hold announced now is waited for; a later one, which a
          // holder of the link can start at will, is not.
          std::optional<std::chrono::seconds> holdEndsIn;
          if (answer->leaseEndsIn) {
            holdEndsIn = std::chrono::seconds(std::min<std::int64_t>(*answer->leaseEndsIn, kLongestHold.count()));
            longest = std::clamp(*holdEndsIn + kPastTheHold, kLongestWait, kLongestHold);
            holdKnown = true;
          }
          if (around.note) around.note(text::waitingNote(longest, holdEndsIn));
        }
        const std::chrono::seconds pause = pauseAsked(answer->retryAfter);
        if (now + pause - *waitingSince > longest) return failed(text::stillInUse(longest, holdKnown));
        waitFor(around, pause);
        continue;
      }
      case OpenAnswer::Kind::leased:
        break;
    }
    ++opens;
    auto keyAnswer = keyWithTries(keyAt, answer->ticket.text(), around);
    if (!keyAnswer && keyAnswer.error().kind == FailureKind::unavailable) {
      return failed(text::keyNotGiven(keyAnswer.error().message, kKeyTries));
    }
    if (!keyAnswer) return failed(std::move(keyAnswer.error().message));
    if (keyAnswer->kind == KeyAnswer::Kind::gone) {
      return std::unexpected(OpenEnd{OpenEnd::Kind::gone, std::string(text::kGone)});
    }
    if (keyAnswer->kind == KeyAnswer::Kind::released) {
      wrapped = std::move(answer->wrapped);
      released = std::move(*keyAnswer);
      break;
    }
    // The lease ran out or was given back before the key was asked for.
    if (opens > kReopens) return failed(text::leaseLost(opens));
  }

  // 5. Nothing is written unless the whole secret authenticated.
  Opened opened;
  opened.buffer = std::move(wrapped);
  opened.viewsLeft = released.viewsLeft;
  opened.expiresAt = released.expiresAt;
  auto unwrapped = unwrapServedBlob(released.key.bytes(), opened.buffer.bytes());
  released.key.wipe();
  if (!unwrapped) return failed(text::viewCounted(unwrapped.error().message));
  auto plain = unsealInPlace(key->bytes(), opened.buffer.bytes());
  key->wipe();
  if (!plain) return failed(text::viewCounted(plain.error().message));
  auto content = readPayload(*plain);
  if (!content) return failed(text::viewCounted(content.error().message));
  opened.isText = content->kind == SecretContent::Kind::text;
  opened.content = content->bytes;
  opened.name = std::move(content->name);

  // 6. Out: a text to standard output unless a path was given, a file to
  // its own name unless standard output was asked for.
  const bool toOutput = destination->toStandardOutput ||
                        (opened.isText && destination->path.empty() && options.output.empty());
  if (toOutput) {
    opened.toStandardOutput = true;
    return opened;
  }
  opened.toStandardOutput = false;
  const bool toFolder = destination->path.empty();
  const std::string name = opened.isText ? std::string("secret.txt") : safeFileName(opened.name);
  const auto claim = options.force ? saving::Claim::replace
                     : toFolder    ? saving::Claim::nextFree
                                   : saving::Claim::exclusive;
  auto saved = toFolder ? saving::saveFile(destination->folder, name, opened.content, claim)
                        : saving::saveFile("", destination->path, opened.content, claim);
  if (!saved) return failed(std::move(saved.error().message));
  opened.savedAs = std::move(*saved);
  return opened;
}

std::expected<Told, OpenEnd> runStatus(const OpenOptions& options, const OpenSurroundings& around) {
  auto parts = linkWithoutKey(options, around);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto status = secretStatus(secretAddress(parts->base, parts->id));
  if (!status) return failed(std::move(status.error().message));
  Told told;
  switch (status->state) {
    case SecretStatus::State::gone:
      return std::unexpected(OpenEnd{OpenEnd::Kind::gone, std::string(text::kGone)});
    case SecretStatus::State::ready:
      told.line = text::statusLine(text::kAvailable, std::nullopt, status->viewsLeft, status->expiresAt);
      break;
    case SecretStatus::State::notYet:
      told.line = text::statusLine(text::kNotYetAvailable, status->availableAt, status->viewsLeft,
                                   status->expiresAt);
      told.status = OpenStatus::notYet;
      break;
    case SecretStatus::State::inUse:
      told.line = text::statusLine(text::inUseFor(status->leaseEndsIn), std::nullopt, status->viewsLeft,
                                   status->expiresAt);
      break;
  }
  return told;
}

std::expected<Told, OpenEnd> runDelete(const OpenOptions& options, const OpenSurroundings& around) {
  auto parts = linkWithoutKey(options, around);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto deleted = deleteSecret(secretAddress(parts->base, parts->id));
  if (!deleted) return failed(std::move(deleted.error().message));
  if (!*deleted) return std::unexpected(OpenEnd{OpenEnd::Kind::gone, std::string(text::kNothingToDelete)});
  return Told{std::string(text::kDeleted), OpenStatus::opened};
}

std::string openedNote(const Opened& opened) {
  std::string note;
  if (opened.toStandardOutput) {
    if (opened.isText) note += text::textNote(opened.content.size());
  } else {
    const std::size_t slash = opened.savedAs.rfind('/');
    const std::string_view savedName =
        slash == std::string::npos ? std::string_view(opened.savedAs)
                                   : std::string_view(opened.savedAs).substr(slash + 1);
    note += text::savedNote(opened.savedAs, opened.content.size(),
                            !opened.isText && savedName != opened.name, opened.name);
  }
  note += text::viewsNote(opened.viewsLeft, opened.expiresAt);
  return note;
}

}  // namespace vesk
