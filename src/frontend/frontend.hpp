// The command-line front end: the option values and the run sequence that
// takes one secret from the command line to a share link.
#pragma once

#include <cstdint>
#include <string>

#include "common/failure.hpp"

namespace vesk {

// The option values of one run, fixed once parsing has ended. Values are
// kept exactly as typed; the step that consumes a value trims it if needed.
struct Options {
  std::string expire = "24h";
  std::int64_t views = 1;
  bool burn = false;
  std::string at;
  std::string file;
  std::string passphrase;
  std::string url;
  std::string token;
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
// program) and returns the share link, without its line feed.
std::expected<std::string, RunEnd> run(int argc, char** argv);

}  // namespace vesk
