// Every text vesk-open shows, in one place. Private to recipient.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::open_messages {

inline constexpr std::string_view kProgram = "vesk-open";
inline constexpr std::string_view kPassphraseVariable = "VESK_PASSPHRASE";
inline constexpr std::string_view kPrompt = "Passphrase: ";
inline constexpr std::string_view kLinkPrompt = "Link: ";
inline constexpr int kPromptTries = 3;
// Shown on the terminal before the prompt that follows a wrong passphrase.
inline std::string triesLeft(int left) {
  return "wrong passphrase, " + std::to_string(left) + (left == 1 ? " try" : " tries") + " left\n";
}

// Command line.
std::string usageFailure(std::string_view problem);
inline std::string unknownOption(std::string_view option) {
  return "unknown option " + std::string(option);
}
inline std::string missingValue(std::string_view option) {
  return "option " + std::string(option) + " needs a value";
}
inline std::string unexpectedValue(std::string_view option) {
  return "option " + std::string(option) + " takes no value";
}
inline constexpr std::string_view kTooManyLinks = "one link at the most";
inline constexpr std::string_view kStatusWithDelete = "--status and --delete cannot go together";
inline std::string onlyForOpening(std::string_view option, std::string_view task) {
  return "option " + std::string(option) + " is for opening and cannot go with " + std::string(task);
}
std::string versionText();

// The link and the passphrase.
inline constexpr std::string_view kNoLinkOnStdin = "no link on standard input";
inline constexpr std::string_view kLinkLineTooLong =
    "the first line of standard input is too long to be a link";
std::string readStdinFailed(int errorNumber);
inline std::string nothingFetched(std::string_view reason) {
  return std::string(reason) + "; nothing was fetched";
}
inline constexpr std::string_view kNoPassphrase =
    "this link needs a passphrase: give it with --passphrase-file or VESK_PASSPHRASE, "
    "or run vesk-open on a terminal to be asked for it";
std::string passphraseFileFailed(std::string_view path, std::string_view reason);
inline constexpr std::string_view kEmptyPassphraseLine = "its first line is empty";
inline constexpr std::string_view kPassphraseLineTooLong = "its first line is longer than 64 KiB";
inline constexpr std::string_view kTypedPassphraseTooLong =
    "the passphrase typed is longer than 64 KiB, the most vesk-open takes; nothing was fetched "
    "and the secret is still there";
inline std::string wrongPassphrase(std::string_view reason) {
  return std::string(reason) + "; nothing was fetched and the secret is still there";
}

// The output.
std::string outputExists(std::string_view path);
std::string outputFolderMissing(std::string_view path, std::string_view reason);
std::string saveFailed(std::string_view path, std::string_view reason);
inline constexpr std::string_view kNoFreeName =
    "no free name for the file in the folder (tried 100); use -o PATH or --force";

// The service's answers and the secret.
inline constexpr std::string_view kArrivedOtherwise =
    "the secret did not arrive as the service announced it";
inline std::string viewCounted(std::string_view reason) {
  return std::string(reason) + "; the view has been counted";
}
inline constexpr std::string_view kGone =
    "gone: the secret has expired, has been opened as often as allowed, or never existed";
std::string notYet(std::optional<std::int64_t> availableAt);
// Said once, on standard error, while a run waits for someone else's open,
// whose hold ends in `holdEndsIn` when the service said so.
std::string waitingNote(std::chrono::seconds longest, std::optional<std::chrono::seconds> holdEndsIn);
std::string stillInUse(std::chrono::seconds waited, bool holdKnown);
std::string leaseLost(int opens);
// The key asked for `tries` times with one ticket, the last failure's text
// (which says the view may have been counted).
std::string keyNotGiven(std::string_view failure, int tries);

// --status and --delete.
std::string statusLine(std::string_view state, std::optional<std::int64_t> availableAt,
                       std::optional<std::int64_t> viewsLeft, std::optional<std::int64_t> expiresAt);
inline constexpr std::string_view kAvailable = "available";
inline constexpr std::string_view kNotYetAvailable = "not yet available";
inline constexpr std::string_view kInUse = "in use: being opened right now";
// kInUse with how long the hold has left, when the service said so.
std::string inUseFor(std::optional<std::int64_t> holdEndsIn);
inline constexpr std::string_view kDeleted = "deleted: the link no longer opens anything\n";
inline constexpr std::string_view kNothingToDelete =
    "gone: nothing to delete; the secret has expired, has been opened as often as allowed, "
    "was deleted, or never existed";

// Notes on standard error.
std::string savedNote(std::string_view path, std::uint64_t size, bool renamed,
                      std::string_view name);
std::string textNote(std::uint64_t size);
std::string viewsNote(std::optional<std::int64_t> viewsLeft, std::optional<std::int64_t> expiresAt);

// "2026-12-21 10:00:00 CET (2026-12-21 09:00:00 UTC)": the machine's local
// time and UTC; "2026-12-21 09:00:00 UTC" alone where local time is UTC at
// that moment.
std::string localAndUtc(std::int64_t seconds);
// "45 seconds", "2 minutes", "1 hour 4 minutes 7 seconds".
std::string durationWords(std::chrono::seconds duration);
// "12 bytes", "1.5 MiB (1572864 bytes)".
std::string byteCount(std::uint64_t size);

}  // namespace vesk::open_messages
