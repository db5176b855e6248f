// vesk-open's entry: one run, its outcome written out. Only this file
// prints, and only it touches the terminal: the passphrase prompt, the
// progress line and the escaping of a text shown on a terminal.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret_buffer.hpp"
#include "common/secret_bytes.hpp"
#include "common/system.hpp"
#include "common/text.hpp"
#include "recipient/recipient.hpp"

namespace {

using vesk::OpenEnd;

constexpr std::string_view kPrefix = "vesk-open: ";
// Secrets smaller than this arrive too fast for a progress line to help.
constexpr std::uint64_t kProgressFrom = 4 << 20;

using vesk::writeAll;

void complain(std::string_view text) {
  std::string line(kPrefix);
  line += text;
  line += '\n';
  writeAll(STDERR_FILENO, line);
}

// Asks on the terminal itself, not on standard input or output, which may
// be pipes; echo is off while the passphrase is typed. nullopt when the
// process has no terminal.
std::optional<std::string> askOnTerminal(std::string_view prompt) {
  const vesk::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) return std::nullopt;
  termios saved{};
  const bool canHideEcho = ::tcgetattr(tty.get(), &saved) == 0;
  if (canHideEcho) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(tty.get(), TCSAFLUSH, &quiet);
  }
  writeAll(tty.get(), prompt);
  std::string passphrase;
  passphrase.reserve(1024);
  char byte = 0;
  bool ended = false;
  while (!ended) {
    const ssize_t got = ::read(tty.get(), &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    ended = got <= 0 || byte == '\n';
    // Kept within the room reserved, so that no grown copy is freed unwiped.
    if (!ended && passphrase.size() < passphrase.capacity()) passphrase += byte;
  }
  byte = 0;
  if (canHideEcho) ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
  if (!passphrase.empty() && passphrase.back() == '\r') passphrase.pop_back();
  return passphrase;
}

// A line on standard error that tells how much of a large secret has
// arrived, rewritten in place; only on a terminal.
struct ProgressLine {
  bool shown = false;
  std::uint64_t lastShown = 0;

  void update(std::uint64_t received, std::optional<std::uint64_t> total) {
    const std::uint64_t whole = total.value_or(received);
    if (whole < kProgressFrom) return;
    // A step of about one per cent, so that the line costs nothing.
    if (shown && received != whole && received - lastShown < whole / 100) return;
    lastShown = received;
    shown = true;
    char line[128];
    const double mib = 1024.0 * 1024.0;
    if (total) {
      std::snprintf(line, sizeof line, "\r%sreceived %.1f of %.1f MiB\x1b[K", kPrefix.data(),
                    static_cast<double>(received) / mib, static_cast<double>(*total) / mib);
    } else {
      std::snprintf(line, sizeof line, "\r%sreceived %.1f MiB\x1b[K", kPrefix.data(),
                    static_cast<double>(received) / mib);
    }
    writeAll(STDERR_FILENO, line);
  }

  void clear() {
    if (shown) writeAll(STDERR_FILENO, "\r\x1b[K");
    shown = false;
  }
};

int statusCode(OpenEnd::Kind kind) { return static_cast<int>(vesk::statusOf(kind)); }

}  // namespace

int main(int argc, char** argv) {
  // A reader that went away must not turn the run into a signal death.
  std::signal(SIGPIPE, SIG_IGN);
  auto parsed = vesk::parseOpenCommandLine(argc, argv);
  if (!parsed) {
    const OpenEnd& end = parsed.error();
    const bool asked = end.kind == OpenEnd::Kind::help || end.kind == OpenEnd::Kind::version;
    writeAll(asked ? STDOUT_FILENO : STDERR_FILENO, end.text);
    return statusCode(end.kind);
  }
  // The link holds the key: it leaves the process list once it is copied.
  if (parsed->linkArgument != nullptr) {
    std::memset(parsed->linkArgument, 'x', std::strlen(parsed->linkArgument));
  }
  vesk::OpenOptions& options = parsed->options;
  ProgressLine progress;
  vesk::OpenSurroundings around;
  around.stdinFd = STDIN_FILENO;
  around.environment = [](const char* name) {
    const char* value = std::getenv(name);
    return std::string_view(value != nullptr ? value : "");
  };
  around.askPassphrase =
      [](std::string_view prompt) -> std::expected<vesk::SecretBuffer, vesk::PromptEnd> {
    std::optional<std::string> typed = askOnTerminal(prompt);
    if (!typed) return std::unexpected(vesk::PromptEnd::noTerminal);
    vesk::SecretBuffer passphrase(*typed);
    vesk::wipeString(*typed);
    return passphrase;
  };
  if (!options.quiet && ::isatty(STDERR_FILENO) == 1) {
    around.progress = [&progress](std::uint64_t received, std::optional<std::uint64_t> total) {
      progress.update(received, total);
    };
  }
  if (!options.quiet) {
    around.note = [&progress](std::string_view note) {
      progress.clear();
      writeAll(STDERR_FILENO, note);
    };
  }

  if (options.task != vesk::OpenTask::open) {
    auto told = options.task == vesk::OpenTask::status ? vesk::runStatus(options, around)
                                                       : vesk::runDelete(options, around);
    if (!told) {
      complain(told.error().text);
      return statusCode(told.error().kind);
    }
    if (auto written = writeAll(STDOUT_FILENO, told->line); !written) {
      complain("write standard output: " + vesk::systemReason(written.error()));
      return static_cast<int>(vesk::OpenStatus::failure);
    }
    return static_cast<int>(told->status);
  }

  auto opened = vesk::runOpen(options, around);
  progress.clear();
  if (!opened) {
    complain(opened.error().text);
    return statusCode(opened.error().kind);
  }
  if (opened->toStandardOutput) {
    const std::string_view bytes = vesk::asText(opened->content);
    std::expected<void, int> written;
    if (::isatty(STDOUT_FILENO) == 1) {
      // On a terminal the secret must not be able to drive it.
      vesk::SecretBuffer shown;
      vesk::appendHarmlessText(bytes, shown);
      if (opened->isText && !shown.empty() && shown.text().back() != '\n') shown.push_back('\n');
      written = writeAll(STDOUT_FILENO, shown.text());
    } else {
      written = writeAll(STDOUT_FILENO, bytes);
    }
    if (!written) {
      complain("write standard output: " + vesk::systemReason(written.error()) +
               "; the view has been counted");
      return static_cast<int>(vesk::OpenStatus::failure);
    }
  }
  if (!options.quiet) writeAll(STDERR_FILENO, vesk::openedNote(*opened));
  return static_cast<int>(vesk::OpenStatus::opened);
}
