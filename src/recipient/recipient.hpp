// The recipient's program, vesk-open, as a library: its command line, the
// run that takes one share link to the secret it names, and the runs that
// ask the state of that secret or delete it. The run reads the
// link, checks it and the passphrase before anything goes on the network,
// opens the secret through the service's open API, checks and reads it, and
// then saves a file or hands the bytes back for standard output. Nothing
// here prints: what the run needs of the terminal (a passphrase prompt, a
// progress line) it asks of the caller, and it returns the texts that the
// caller shows.
//
// Rules that look odd but are meant:
// - The link may come on standard input ("-" or no argument), so that it
//   stays out of shell history and the process list.
// - A file's name is reduced exactly as the viewer page reduces a download's
//   name (no folders, no invisible characters, no characters that file
//   systems refuse, "secret" for a name of dots only), and then cut to fit
//   255 bytes. Pinned by SafeFileName.* and the interoperability vectors.
// - Without --force, a file never replaces another. A name given with -o
//   that is taken is refused before anything is fetched; a file's own name
//   that is taken gives way to "NAME (1).EXT" and so on, since the view is
//   spent by then.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/failure.hpp"
#include "common/secret_buffer.hpp"

namespace vesk {

// What a run of vesk-open does with the link.
enum class OpenTask {
  open,    // open the secret and write it out
  status,  // say whether it can be opened, and how often and until when
  remove,  // delete it from the service
};

// The options of one run of vesk-open, as given.
struct OpenOptions {
  OpenTask task = OpenTask::open;
  SecretBuffer link;           // empty or "-": the first line of standard input
  std::string output;          // empty: the default place; "-": standard output
  std::string passphraseFile;  // empty: none
  bool force = false;          // replace an existing file
  bool quiet = false;          // nothing on standard error but failures
};

// Exit statuses of vesk-open, defined once.
enum class OpenStatus : int {
  opened = 0,
  failure = 1,  // network, refusal, damaged link, wrong passphrase, ...
  usage = 2,    // bad command line
  gone = 3,     // expired, used up or never existed
  notYet = 4,   // not available yet
};

// How a run ended without a secret to hand over: the status and the whole
// text for standard error (without the program's prefix for failures, with
// it built in for help and usage).
struct OpenEnd {
  enum class Kind { failure, usage, gone, notYet, help, version };
  Kind kind = Kind::failure;
  std::string text;
};
OpenStatus statusOf(OpenEnd::Kind kind);

struct ParsedOpenOptions {
  OpenOptions options;
  // Where the link stands in the argument memory, so that the caller can
  // blank it once it has been copied; nullptr when none was given there.
  char* linkArgument = nullptr;
};

// Reads the command line with getopt_long (GNU-style long names with short
// forms; options and the one LINK in any order, "--" ending the options).
// `argv` is permuted as getopt_long does. A rejection gives kind usage with
// the message and a hint to --help; -h and --version give kind help and
// version with their texts. --status and --delete go neither together nor
// with an option that only opening uses (-o, --passphrase-file, -f).
std::expected<ParsedOpenOptions, OpenEnd> parseOpenCommandLine(int argc, char** argv);

// The help text, with the answer limit and the exit statuses.
std::string openUsage();

// The longest passphrase taken, from a file or typed at the prompt. A
// longer one is refused as such, never cut short (it would only be found
// wrong).
inline constexpr std::size_t kLongestPassphrase = 64 << 10;

// Why the terminal gave no passphrase.
enum class PromptEnd {
  noTerminal,  // there is no terminal to ask on
  tooLong,     // the line typed is longer than kLongestPassphrase
};

// What the run needs from its process.
struct OpenSurroundings {
  int stdinFd = 0;
  // Shows the prompt before the link is read from standard input; set only
  // where that is a terminal, so that a person knows what it waits for.
  std::function<void(std::string_view prompt)> askLink;
  // An environment variable, viewed where it stands; "" when unset or
  // empty.
  std::function<std::string_view(const char* name)> environment;
  // Shows `prompt` on the terminal and reads the passphrase typed there
  // without echo: the line without its ending, of up to kLongestPassphrase
  // bytes.
  std::function<std::expected<SecretBuffer, PromptEnd>(std::string_view prompt)> askPassphrase;
  // Told how much of the secret has arrived; may be empty.
  std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
  // The folder where a file is saved by default; empty: the current one.
  std::string folder;
  // Told a note for standard error while the run goes on (that it waits for
  // someone else's open); may be empty. The text ends in a line feed.
  std::function<void(std::string_view note)> note;
  // The clock and the pause of a run that waits; empty: the steady clock
  // and a sleep. Tests hand in their own.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::seconds)> wait;
};

// What a run opened. The secret's bytes stay in `buffer`, which wipes itself.
struct Opened {
  SecretBuffer buffer;
  bool isText = true;
  bool toStandardOutput = true;
  std::span<const std::uint8_t> content;  // the text or the file's bytes (in buffer)
  std::string name;                       // a file's name as the sender gave it
  std::string savedAs;                    // the path written, when not to standard output
  std::optional<std::int64_t> viewsLeft;
  std::optional<std::int64_t> expiresAt;  // seconds since the Unix epoch
};

// Performs one run that opens. Failures: kind failure (with the message),
// gone and notYet (with the text to show, the time in local time and in
// UTC).
//
// The open takes two requests: the first leases a view and brings the blob
// wrapped under a key of that open's own, the second counts the view and
// releases the key. While every view left is leased by someone else's open
// the run tries again as often as the service asks, and tells so once
// through `note`, with how long that open's hold has left when the service
// says: it waits for the hold to end and a little more (kPastTheHold), at
// least kLongestWait and at most kLongestHold in all. Whoever holds the
// link can keep a secret in use by opening it again, so the wait is for
// the hold announced first, not for any later one. A lease the service let go before
// the key was asked for is started afresh, up to kReopens times; a second
// request the service could not answer is asked again with the same
// ticket, which counts nothing twice, up to kKeyTries times in all.
inline constexpr std::chrono::seconds kLongestWait{120};
inline constexpr std::chrono::seconds kPastTheHold{5};
inline constexpr std::chrono::seconds kLongestHold{3600};
inline constexpr int kReopens = 3;
inline constexpr int kKeyTries = 4;
std::expected<Opened, OpenEnd> runOpen(const OpenOptions& options, const OpenSurroundings& around);

// What --status or --delete found: one line for standard output, ending in
// a line feed, and the exit status.
struct Told {
  std::string line;
  OpenStatus status = OpenStatus::opened;
};

// Asks the service for the state of the link's secret; counts nothing. The
// link needs no key and no passphrase is asked for. Status opened for a
// secret that can be opened or is being opened right now, notYet for one
// not available yet. Failures: kind gone, or failure with the message.
std::expected<Told, OpenEnd> runStatus(const OpenOptions& options, const OpenSurroundings& around);

// Deletes the link's secret from the service; the link needs no key and no
// passphrase is asked for. Failures: kind gone when there was nothing to
// delete, or failure with the message.
std::expected<Told, OpenEnd> runDelete(const OpenOptions& options, const OpenSurroundings& around);

// The lines that tell on standard error what was opened and what is left of
// the secret on the service, each ending in a line feed.
std::string openedNote(const Opened& opened);

// A file's name as vesk-open saves it and the viewer offers it: the base
// name without invisible characters or the characters that file systems
// refuse, trimmed, "secret" when nothing but dots is left, shortened in the
// middle when longer than 200 characters or 255 bytes.
std::string safeFileName(std::string_view name);

}  // namespace vesk
