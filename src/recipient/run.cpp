// One run of vesk-open: everything that can be checked here is checked
// before the one request that spends a view.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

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
// A passphrase is read from the first line of a file up to this many bytes.
constexpr std::size_t kLongestPassphraseLine = 64 << 10;

std::unexpected<OpenEnd> failed(std::string message) {
  return std::unexpected(OpenEnd{OpenEnd::Kind::failure, std::move(message)});
}

// The first line of the descriptor, without its line ending; the bytes
// after it are left unread where the descriptor allows. `tooLong` names the
// failure when the line exceeds `most` bytes.
std::expected<std::string, int> firstLine(int fd, std::size_t most, bool& tooLong) {
  std::string line;
  tooLong = false;
  char byte = 0;
  for (;;) {
    const ssize_t got = ::read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      wipeString(line);
      return std::unexpected(errno);
    }
    if (got == 0 || byte == '\n') break;
    if (line.size() == most) {
      tooLong = true;
      break;
    }
    if (line.capacity() == line.size()) reserveWiping(line, line.size() < 64 ? 128 : line.size() * 2);
    line += byte;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The link, from the options or from standard input; trimmed of white space.
std::expected<std::string, OpenEnd> linkText(const OpenOptions& options, int stdinFd) {
  if (!options.link.empty() && options.link != "-") {
    std::expected<std::string, OpenEnd> link(std::in_place, trimSpace(options.link));
    return link;
  }
  bool tooLong = false;
  auto line = firstLine(stdinFd, kLongestLinkLine, tooLong);
  if (!line) return failed(text::readStdinFailed(line.error()));
  const WipeOnExit wipeLine(*line);
  if (tooLong) return failed(std::string(text::kLinkLineTooLong));
  std::expected<std::string, OpenEnd> link(std::in_place, trimSpace(*line));
  if (link->empty()) return failed(std::string(text::kNoLinkOnStdin));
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
// gives one. Each copy is built in the result itself, and the strings it was
// moved out of are wiped, since a short passphrase stays behind in them.
using GivenPassphrase = std::expected<std::optional<std::string>, OpenEnd>;
GivenPassphrase givenPassphrase(const OpenOptions& options, const OpenSurroundings& around) {
  if (!options.passphraseFile.empty()) {
    const UniqueFd file(::open(options.passphraseFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) {
      return failed(text::passphraseFileFailed(options.passphraseFile, systemReason(errno)));
    }
    bool tooLong = false;
    auto line = firstLine(file.get(), kLongestPassphraseLine, tooLong);
    if (!line) return failed(text::passphraseFileFailed(options.passphraseFile, systemReason(line.error())));
    const WipeOnExit wipeLine(*line);
    // Cut short, it would only be refused later as the wrong passphrase.
    if (tooLong) return failed(text::passphraseFileFailed(options.passphraseFile, text::kPassphraseLineTooLong));
    if (line->empty()) {
      return failed(text::passphraseFileFailed(options.passphraseFile, text::kEmptyPassphraseLine));
    }
    return GivenPassphrase(std::in_place, std::move(*line));
  }
  if (around.environment) {
    std::string value = around.environment(std::string(text::kPassphraseVariable).c_str());
    const WipeOnExit wipeValue(value);
    if (!value.empty()) return GivenPassphrase(std::in_place, std::move(value));
  }
  return std::optional<std::string>{};
}

// The content key: from the fragment, or unwrapped with the passphrase,
// asked for on the terminal (a few times) when no other source gives it.
std::expected<SecretBytes, OpenEnd> contentKeyOf(const KeyFragment& fragment,
                                                 const OpenOptions& options,
                                                 const OpenSurroundings& around) {
  if (!fragment.needsPassphrase()) return SecretBytes(fragment.contentKey.span());
  auto given = givenPassphrase(options, around);
  if (!given) return std::unexpected(std::move(given.error()));
  const auto refusal = [](const Failure& failure) {
    return failed(failure.kind == FailureKind::wrongPassphrase ? text::wrongPassphrase(failure.message)
                                                               : failure.message);
  };
  if (given->has_value()) {
    std::string& passphrase = **given;
    const WipeOnExit wipePassphrase(passphrase);
    auto key = unwrapContentKey(fragment, passphrase);
    if (key) return std::move(*key);
    return refusal(key.error());
  }
  for (int tries = 0;; ++tries) {
    if (!around.askPassphrase) return failed(std::string(text::kNoPassphrase));
    std::optional<std::string> passphrase = around.askPassphrase(text::kPrompt);
    if (!passphrase) return failed(std::string(text::kNoPassphrase));
    auto key = unwrapContentKey(fragment, *passphrase);
    wipeString(*passphrase);
    if (key) return std::move(*key);
    if (key.error().kind != FailureKind::wrongPassphrase || tries + 1 >= text::kPromptTries) {
      return refusal(key.error());
    }
  }
}

// Opens the blob while it arrives, so that little is left to do once the
// last byte is in: the ciphertext is decrypted in place up to where the tag
// begins. Nothing it decrypted is used before the tag has matched.
class OpeningOnArrival {
 public:
  explicit OpeningOnArrival(std::span<const std::uint8_t> key) : key_(key) {}

  void arrived(std::span<std::uint8_t> blob, std::uint64_t total) {
    if (broken_ || total < kSealedOverhead || blob.size() < kNonceSize) return;
    if (!opener_) {
      auto started = BlobOpener::start(key_, blob.first<kNonceSize>());
      if (!started) {
        broken_ = true;
        return;
      }
      opener_.emplace(std::move(*started));
      done_ = kNonceSize;
    }
    const std::size_t end = std::min<std::size_t>(blob.size(), static_cast<std::size_t>(total) - kTagSize);
    if (end <= done_) return;
    if (!opener_->update(blob.subspan(done_, end - done_))) broken_ = true;
    done_ = end;
  }

  // The plaintext, when the whole blob went through here; otherwise it is
  // opened now in one go.
  Result<std::span<std::uint8_t>> finish(std::span<std::uint8_t> blob) {
    if (broken_ || !opener_ || blob.size() < kSealedOverhead || done_ != blob.size() - kTagSize) {
      // Nothing decrypted so far can be told from ciphertext: the blob is
      // opened afresh only when no piece of it was decrypted yet.
      if (opener_) return fail(FailureKind::damagedSecret, std::string(text::kArrivedOtherwise));
      return openInPlace(key_, blob);
    }
    const std::span<std::uint8_t> text = blob.subspan(kNonceSize, blob.size() - kSealedOverhead);
    if (auto checked = opener_->finish(blob.last<kTagSize>()); !checked) {
      wipeBytes(text);
      return std::unexpected(std::move(checked.error()));
    }
    return text;
  }

 private:
  std::span<const std::uint8_t> key_;
  std::optional<BlobOpener> opener_;
  std::size_t done_ = 0;
  bool broken_ = false;
};

}  // namespace

std::expected<Opened, OpenEnd> runOpen(const OpenOptions& options, const OpenSurroundings& around) {
  // 1. The link, taken apart and checked; nothing is sent for a damaged one.
  auto link = linkText(options, around.stdinFd);
  if (!link) return std::unexpected(std::move(link.error()));
  const WipeOnExit wipeLink(*link);
  auto parts = parseShareLink(*link);
  if (!parts) return failed(text::nothingFetched(parts.error().message));
  auto fragment = parseKeyFragment(parts->fragment);
  if (!fragment) return failed(text::nothingFetched(fragment.error().message));

  // 2. Where the secret will go, so that a taken name costs no view.
  auto destination = destinationOf(options, around);
  if (!destination) return std::unexpected(std::move(destination.error()));

  // 3. The key, and so the passphrase, before the view is spent.
  auto key = contentKeyOf(*fragment, options, around);
  if (!key) return std::unexpected(std::move(key.error()));
  fragment->contentKey.wipe();

  // 4. The one request that counts a view.
  OpeningOnArrival opening(key->span());
  auto answer = openSecret(openAddress(parts->base, parts->id), around.progress,
                           [&opening](std::span<std::uint8_t> blob, std::uint64_t total) {
                             opening.arrived(blob, total);
                           });
  if (!answer) return failed(std::move(answer.error().message));
  switch (answer->kind) {
    case OpenAnswer::Kind::gone:
      return std::unexpected(OpenEnd{OpenEnd::Kind::gone, std::string(text::kGone)});
    case OpenAnswer::Kind::notYet:
      return std::unexpected(OpenEnd{OpenEnd::Kind::notYet, text::notYet(answer->availableAt)});
    case OpenAnswer::Kind::opened:
      break;
  }

  // 5. Nothing is written unless the whole secret authenticated.
  Opened opened;
  opened.buffer = std::move(answer->blob);
  opened.viewsLeft = answer->viewsLeft;
  opened.expiresAt = answer->expiresAt;
  auto plain = opening.finish(opened.buffer.span());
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
