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
#include "common/system.hpp"
#include "common/text.hpp"
#include "recipient/recipient.hpp"

namespace {

using vesk::OpenEnd;

constexpr char kPrefixText[] = "vesk-open: ";
constexpr std::string_view kPrefix = kPrefixText;
// Secrets smaller than this arrive too fast for a progress line to help.
constexpr std::uint64_t kProgressFrom = 4 << 20;

using vesk::writeAll;

// A note or a prompt that cannot be written has nowhere else to go.
void tell(int fd, std::string_view text) { static_cast<void>(writeAll(fd, text)); }

void complain(std::string_view text) {
  std::string line(kPrefix);
  line += text;
  line += '\n';
  tell(STDERR_FILENO, line);
}

// The terminal's settings from before a prompt, put back by a signal that
// ends the process while echo is off; then the signal's own action runs.
int gPromptTerminal = -1;
termios gPromptSaved{};
volatile std::sig_atomic_t gEchoOff = 0;
// Ctrl-C, Ctrl-\, a hang-up and a polite kill.
constexpr int kEndingSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

extern "C" void restoreTerminalAndEnd(int number) {
  if (gEchoOff != 0) {
    ::tcsetattr(gPromptTerminal, TCSAFLUSH, &gPromptSaved);
    // The shell's prompt then starts on a line of its own.
    [[maybe_unused]] const ssize_t ignored = ::write(gPromptTerminal, "\n", 1);
  }
  // The handler was set with SA_RESETHAND: raised again, the signal ends
  // the process the way it would have without us, once this returns.
  ::raise(number);
}

// The terminal without echo and without line editing of its own (which
// would stop a line at 4095 bytes without a word), for as long as it lives;
// the settings are put back when it dies, or when a signal ends the process.
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd) : fd_(fd) {
    if (::tcgetattr(fd_, &saved_) != 0) return;
    gPromptTerminal = fd_;
    gPromptSaved = saved_;
    struct sigaction action {};
    action.sa_handler = restoreTerminalAndEnd;
    action.sa_flags = static_cast<int>(SA_RESETHAND);  // the flag is the sign bit
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &action, &before_[i]);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    gEchoOff = 1;
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    if (!active_) restore();
  }
  ~QuietTerminal() {
    if (active_) restore();
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;

  // Whether echo is off and the line is read here, byte by byte.
  bool active() const { return active_; }
  // The terminal's own characters for erasing a character, the line, and
  // for ending the input.
  cc_t erase() const { return saved_.c_cc[VERASE]; }
  cc_t kill() const { return saved_.c_cc[VKILL]; }
  cc_t endOfInput() const { return saved_.c_cc[VEOF]; }

 private:
  void restore() {
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    gEchoOff = 0;
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &before_[i], nullptr);
    }
  }

  int fd_;
  termios saved_{};
  struct sigaction before_[std::size(kEndingSignals)] {};
  bool active_ = false;
};

// Takes the bytes typed at the prompt, with the line editing that the
// terminal no longer does: erase a character, erase the line. Bytes past
// the bound are not kept; the line is then refused as a whole.
struct TypedLine {
  vesk::SecretBuffer text;
  bool tooLong = false;

  void erase() {
    // A whole UTF-8 character: its continuation bytes, then its lead.
    std::size_t size = text.size();
    while (size > 0 && (text.data()[size - 1] & 0xC0) == 0x80) --size;
    text.resize(size > 0 ? size - 1 : 0);
  }
  void add(char byte) {
    if (text.size() == vesk::kLongestPassphrase) {
      tooLong = true;
      return;
    }
    text.push_back(byte);
  }
};

// Asks on the terminal itself, not on standard input or output, which may
// be pipes; echo is off while the passphrase is typed.
std::expected<vesk::SecretBuffer, vesk::PromptEnd> askOnTerminal(std::string_view prompt) {
  const vesk::UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) return std::unexpected(vesk::PromptEnd::noTerminal);
  const QuietTerminal quiet(tty.get());
  tell(tty.get(), prompt);
  TypedLine line;
  char typed[256];
  bool ended = false;
  while (!ended) {
    const ssize_t got = ::read(tty.get(), typed, sizeof typed);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    for (std::size_t i = 0; i < static_cast<std::size_t>(got) && !ended; ++i) {
      const char byte = typed[i];
      // Without a quiet terminal every byte but the line's end is the line's.
      const bool editing = quiet.active();
      if (byte == '\n' || byte == '\r' || (editing && byte == static_cast<char>(quiet.endOfInput()))) {
        ended = true;
      } else if (editing && (byte == static_cast<char>(quiet.erase()) || byte == '\b')) {
        line.erase();
      } else if (editing && byte == static_cast<char>(quiet.kill())) {
        line.text.clear();
      } else {
        line.add(byte);
      }
    }
    vesk::wipeBytes({reinterpret_cast<std::uint8_t*>(typed), sizeof typed});
  }
  // Without echo the line feed typed was not shown either.
  if (quiet.active()) tell(tty.get(), "\n");
  if (line.tooLong) return std::unexpected(vesk::PromptEnd::tooLong);
  return std::move(line.text);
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
      std::snprintf(line, sizeof line, "\r%sreceived %.1f of %.1f MiB\x1b[K", kPrefixText,
                    static_cast<double>(received) / mib, static_cast<double>(*total) / mib);
    } else {
      std::snprintf(line, sizeof line, "\r%sreceived %.1f MiB\x1b[K", kPrefixText, static_cast<double>(received) / mib);
    }
    tell(STDERR_FILENO, line);
  }

  void clear() {
    if (shown) tell(STDERR_FILENO, "\r\x1b[K");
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
    tell(asked ? STDOUT_FILENO : STDERR_FILENO, end.text);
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
  around.askPassphrase = askOnTerminal;
  // A person at a terminal is asked for the link, even with --quiet; a pipe
  // is not.
  if (::isatty(STDIN_FILENO) == 1) {
    around.askLink = [](std::string_view prompt) { tell(STDERR_FILENO, prompt); };
  }
  if (!options.quiet && ::isatty(STDERR_FILENO) == 1) {
    around.progress = [&progress](std::uint64_t received, std::optional<std::uint64_t> total) {
      progress.update(received, total);
    };
  }
  if (!options.quiet) {
    around.note = [&progress](std::string_view note) {
      progress.clear();
      tell(STDERR_FILENO, note);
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
  if (!options.quiet) tell(STDERR_FILENO, vesk::openedNote(*opened));
  return static_cast<int>(vesk::OpenStatus::opened);
}
