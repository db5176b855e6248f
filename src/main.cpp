// The program's entry: one run, its outcome reported on stdout or stderr.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/secret_bytes.hpp"
#include "common/system.hpp"
#include "frontend/frontend.hpp"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void writeAll(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Writes the whole text to standard output; a refusal is not examined.
void writeLink(std::string_view text) { (void)vesk::writeAll(STDOUT_FILENO, text); }

}  // namespace

int main(int argc, char** argv) {
  auto outcome = vesk::run(argc, argv);
  if (outcome) {
    // A failure to write the link is not examined: the link was handed over.
    // The link carries the key in its fragment, so it goes straight to the
    // descriptor, never through a stdio buffer that would outlive the wipe.
    // A reader that went away must not turn the run into a signal death.
    std::signal(SIGPIPE, SIG_IGN);
    writeLink(*outcome);
    writeLink("\n");
    vesk::wipeString(*outcome);
    return kExitOk;
  }
  using Kind = vesk::RunEnd::Kind;
  switch (outcome.error().kind) {
    case Kind::failure:
      writeAll(stderr, "vesk: " + outcome.error().text + "\n");
      return kExitFailure;
    case Kind::help:
      writeAll(stderr, outcome.error().text);
      return kExitOk;
    case Kind::rejected:
      writeAll(stderr, outcome.error().text);
      return kExitUsage;
    case Kind::randomSource:
      writeAll(stderr, outcome.error().text + "\n");
      return kExitUsage;
  }
  return kExitFailure;
}
