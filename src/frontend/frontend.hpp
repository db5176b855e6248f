// The command-line front end: the option values and the run sequence that
// takes one secret from the command line to a share link.
//
// Some rules here look odd, but scripts and users rely on them exactly as
// they are; the tests named below pin them, so change a rule only together
// with the people who call the program, never as a tidy-up:
// - The default of -url is VESK_URL, else KOLV_URL, else the built-in
//   address; an empty variable counts as unset. Both names are in use.
//   Pinned by DefaultUrl.EnvironmentPrecedence (frontend_tests) and the
//   "url default from the environment" case of tests/e2e/cli.test.mjs.
// - -at accepts zone offsets up to +24:00 and +00:60 (the hour and minute
//   of an offset are read up to 24 and 60, not 23 and 59), with the colon
//   required; +25:00 and +00:61 are refused. Pinned by
//   ParseRfc3339.Accepted and ParseRfc3339.RejectedWithReason.
// - -views reads an optional sign, then decimal digits, 0x, 0o or 0b with
//   their digits, or a leading 0 for octal (010 is eight, 08 is refused),
//   with single underscores between digits or right after a prefix
//   (1_000, 0x_1F). Pinned by ParseInteger.Accepted, ParseInteger.Rejected
//   and the fuzz target fuzz/integer.cpp.
#pragma once

#include <cstdint>
#include <string>

#include "common/failure.hpp"
#include "common/secret_buffer.hpp"

namespace vesk {

// The option values of one run, fixed once parsing has ended. Values are
// kept exactly as typed; the step that consumes a value trims it if needed.
// The passphrase, the token and the address (which may carry a password in
// its user info) are secrets.
struct Options {
  std::string expire = "24h";
  std::int64_t views = 1;
  bool burn = false;
  std::string at;
  std::string file;
  SecretBuffer passphrase;
  SecretBuffer url;
  SecretBuffer token;
};

// How a run ended when it did not produce a link.
struct RunEnd {
  enum class Kind {
    failure,       // a run failure: "vesk: " + text on stderr, status 1
    rejected,      // bad command line: text (message and usage) on stderr, status 2
    help,          // help requested: text (usage) on stderr, status 0
    randomSource,  // the secure random source failed: text on stderr, status 2
  };
  Kind kind;
  std::string text;
};

// Performs one whole run for the given argument vector (argv[0] names the
// program) and returns the share link, without its line feed. The link
// holds the key.
std::expected<SecretBuffer, RunEnd> run(int argc, char** argv);

}  // namespace vesk
