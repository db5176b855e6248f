/*
 * Builds the sentences that vesk-open shows for bad usage, failures, waiting, status and success.
 * Each function returns a string and leaves the printing to its caller. Texts that stand alone
 * carry the program's prefix and end in a line feed, while failure reasons such as saveFailed have
 * neither, so that a caller can wrap them. Times, durations and sizes go through localAndUtc,
 * durationWords and byteCount, which keeps their wording the same everywhere.
 */
#include "recipient/messages.hpp"

#include <time.h>

#include <cstdio>

#include "common/rfc3339.hpp"
#include "common/system.hpp"
#include "common/text.hpp"
#include "common/version.hpp"

namespace vesk::open_messages {

// Adds the prefix and the closing line feed itself, so `problem` must come without either.
std::string usageFailure(std::string_view problem) {
  return std::string(kProgram) + ": " + std::string(problem) + "\nTry '" + std::string(kProgram) +
         " --help' for more information.\n";
}

std::string versionText() {
  return std::string(kProgram) + " " + std::string(kVersion) + "\n";
}

std::string readStdinFailed(int errorNumber) {
  return "read the link from standard input: " + systemReason(errorNumber);
}

std::string passphraseFileFailed(std::string_view path, std::string_view reason) {
  return "--passphrase-file " + quotedForm(path) + ": " + std::string(reason);
}

// This text and outputFolderMissing promise that nothing was fetched, so they hold only for checks
// made before the first request.
std::string outputExists(std::string_view path) {
  return quotedForm(path) + " exists and was left as it is; nothing was fetched (--force replaces it)";
}

std::string outputFolderMissing(std::string_view path, std::string_view reason) {
  return "cannot save to " + quotedForm(path) + ": " + std::string(reason) + "; nothing was fetched";
}

// For a save that fails after the view is spent. The caller must have removed a partly written
// file first, since the text says that none is left.
std::string saveFailed(std::string_view path, std::string_view reason) {
  return "cannot save to " + quotedForm(path) + ": " + std::string(reason) +
         "; nothing was left behind, and the view has been counted";
}

std::string notYet(std::optional<std::int64_t> availableAt) {
  std::string text = "not available yet";
  if (availableAt) text += ": it can be opened from " + localAndUtc(*availableAt);
  return text + "; no view was counted";
}

namespace {

// Why a secret may stay in use, and what ends it.
constexpr std::string_view kKeptBusy =
    "anyone holding the link can keep the secret in use by opening it again: if that is not you, "
    "tell the sender, whose delete (vesk-open --delete, or the sender's page) ends it";

}  // namespace

// Two lines, each with its own prefix. An unknown hold drops only its clause; the longest wait is
// always told.
std::string waitingNote(std::chrono::seconds longest, std::optional<std::chrono::seconds> holdEndsIn) {
  std::string note = std::string(kProgram) + ": someone else is opening this secret right now";
  if (holdEndsIn) note += ", and their hold on it ends in " + durationWords(*holdEndsIn);
  return note + "; waiting for them to finish (up to " + durationWords(longest) + ")\n" + std::string(kProgram) +
         ": " + std::string(kKeptBusy) + "\n";
}

// `holdKnown` must be true only if the service announced a hold, because the longer wording says
// that the wait outlasted it.
std::string stillInUse(std::chrono::seconds waited, bool holdKnown) {
  return "someone else was still opening this secret after " + durationWords(waited) + " of waiting" +
         (holdKnown ? ", past the end of the hold it had then: their open went on, or it was opened again; "
                    : "; ") +
         std::string(kKeptBusy) + "; no view was counted, try again later";
}

// The result still begins with kInUse, which statusLine relies on to pick its first separator.
std::string inUseFor(std::optional<std::int64_t> holdEndsIn) {
  if (!holdEndsIn) return std::string(kInUse);
  return std::string(kInUse) + ", held for " + durationWords(std::chrono::seconds(*holdEndsIn)) + " more";
}

// Splits into hours, minutes and seconds and skips the parts that are zero: 3847 gives 1, 4 and 7,
// while 7200 gives just "2 hours". Hours are the largest unit, so 90000 is "25 hours".
std::string durationWords(std::chrono::seconds duration) {
  const std::int64_t total = duration.count();
  std::string text;
  const auto part = [&text](std::int64_t count, std::string_view unit) {
    if (count == 0) return;
    if (!text.empty()) text += ' ';
    text += std::to_string(count) + " " + std::string(unit) + (count == 1 ? "" : "s");
  };
  part(total / 3600, "hour");
  part(total % 3600 / 60, "minute");
  part(total % 60, "second");
  // Zero skips every part, and an empty text would leave a hole in the caller's sentence.
  return text.empty() ? "0 seconds" : text;
}

std::string leaseLost(int opens) {
  return "the service let go of this open before its key was asked for, " + std::to_string(opens) +
         " times in a row; no view was counted, try again later";
}

// `failure` opens the sentence. Whether the view was counted stays open here, hence the "if" about
// a new open.
std::string keyNotGiven(std::string_view failure, int tries) {
  return std::string(failure) + "; " + std::string(kProgram) + " asked for the key " + std::to_string(tries) +
         " times with this open's ticket, which counts one view at most; running it again with the same link"
         " starts a new open, which takes another view if this one was counted";
}

std::string statusLine(std::string_view state, std::optional<std::int64_t> availableAt,
                       std::optional<std::int64_t> viewsLeft, std::optional<std::int64_t> expiresAt) {
  std::string line(state);
  // "in use" carries its own explanation after a colon.
  std::string separator = state.starts_with(kInUse) ? "; " : ": ";
  // `separator` holds what goes before the next part and is written only when one follows, so
  // absent values leave no stray punctuation. With all three: "not yet available: opens ...; 2
  // views left, expires ...".
  if (availableAt) {
    line += separator + "opens " + localAndUtc(*availableAt);
    separator = "; ";
  }
  if (viewsLeft) {
    line += separator + std::to_string(*viewsLeft) + (*viewsLeft == 1 ? " view left" : " views left");
    separator = ", ";
  }
  if (expiresAt) line += separator + "expires " + localAndUtc(*expiresAt);
  return line + "\n";
}

std::string byteCount(std::uint64_t size) {
  if (size == 1) return "1 byte";
  if (size < 1024) return std::to_string(size) + " bytes";
  // Room enough for any size: the largest 64-bit count is 14 digits of MiB before the point, 20
  // characters in all.
  char scaled[32];
  const bool mebibytes = size >= 1024 * 1024;
  std::snprintf(scaled, sizeof scaled, "%.1f %s", static_cast<double>(size) / (mebibytes ? 1048576.0 : 1024.0),
                mebibytes ? "MiB" : "KiB");
  // The scaled figure is rounded to one decimal, so the exact count follows it: 1536 gives "1.5
  // KiB (1536 bytes)".
  return std::string(scaled) + " (" + std::to_string(size) + " bytes)";
}

// `name` is read only when `renamed` is set.
std::string savedNote(std::string_view path, std::uint64_t size, bool renamed,
                      std::string_view name) {
  std::string text = std::string(kProgram) + ": saved " + byteCount(size) + " as " +
                     quotedForm(path);
  if (renamed) text += " (it was sent as " + quotedForm(name) + ")";
  return text + "\n";
}

std::string textNote(std::uint64_t size) {
  return std::string(kProgram) + ": opened a text of " + byteCount(size) + "\n";
}

std::string viewsNote(std::optional<std::int64_t> viewsLeft, std::optional<std::int64_t> expiresAt) {
  // With an unknown count nothing is said, not even the expiry.
  if (!viewsLeft) return {};
  if (*viewsLeft == 0) {
    return std::string(kProgram) +
           ": that was the last view: the secret is now deleted from the service\n";
  }
  std::string text = std::string(kProgram) + ": the link can open it " +
                     (*viewsLeft == 1 ? std::string("once more")
                                      : std::to_string(*viewsLeft) + " more times");
  if (expiresAt) text += " until " + localAndUtc(*expiresAt);
  return text + "\n";
}

std::string localAndUtc(std::int64_t seconds) {
  std::string utc = utcDateTime(seconds, ' ') + " UTC";
  const time_t when = static_cast<time_t>(seconds);
  tm local{};
  // Where local time is UTC (or the zone is unknown), one time says it all.
  if (localtime_r(&when, &local) == nullptr || local.tm_gmtoff == 0) return utc;
  char text[64] = "";
  // strftime returns 0 when the result does not fit, and the buffer's contents are then
  // unspecified, so UTC alone is given.
  if (::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %Z", &local) == 0) return utc;
  return std::string(text) + " (" + utc + ")";
}

}  // namespace vesk::open_messages
