// The program's entry: one run, its outcome reported on stdout or stderr.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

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

std::string linkNotWritten(int errorNumber) {
  return "cannot write the link: " + vesk::systemReason(errorNumber);
}

// Writes the link and its line feed to standard output. The link carries
// the key in its fragment, so it goes straight to the descriptor, never
// through a stdio buffer that would outlive the wipe. The error number of a
// refused write, except for a reader that went away (EPIPE): the link was
// handed over as far as anyone still listens, and that is no failure.
std::optional<int> writeLink(std::string_view link) {
  auto written = vesk::writeAll(STDOUT_FILENO, link);
  if (written) written = vesk::writeAll(STDOUT_FILENO, "\n");
  if (written || written.error() == EPIPE) return std::nullopt;
  return written.error();
}

}  // namespace

int main(int argc, char** argv) {
  auto outcome = vesk::run(argc, argv);
  if (outcome) {
    // A reader that went away must not turn the run into a signal death.
    std::signal(SIGPIPE, SIG_IGN);
    const std::optional<int> refused = writeLink(outcome->text());
    // A link that never reached standard output (a full disk, say) is lost,
    // and with it the only key to the secret just stored: the run failed.
    if (refused) {
      writeAll(stderr, "vesk: " + linkNotWritten(*refused) + "\n");
      return kExitFailure;
    }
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
