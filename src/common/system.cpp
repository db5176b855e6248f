/*
 * Wraps the system calls for random bytes, writing and whole-file reads in loops that retry on
 * EINTR and carry on after short transfers. Each loop narrows its span, or commits to its buffer,
 * by the count the call returned, so an interruption loses no progress. Random failures become a
 * Failure with a finished message, while the read and write helpers return a bare errno value for
 * the caller to word.
 */
#include "common/system.hpp"

#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>


namespace vesk {
namespace {

std::unexpected<Failure> randomFailure(const std::string& reason) {
  return std::unexpected(Failure{messages::randomFailed(reason), FailureKind::randomSource});
}

Result<void> fillFromDevice(std::span<std::uint8_t> out, const char* devicePath) {
  const UniqueFd fd(::open(devicePath, O_RDONLY | O_CLOEXEC));
  if (!fd) return randomFailure(messages::openFailed(devicePath, errno));
  while (!out.empty()) {
    const ssize_t got = ::read(fd.get(), out.data(), out.size());
    if (got > 0) {
      out = out.subspan(static_cast<std::size_t>(got));
    } else if (got == 0) {
      return randomFailure(messages::randomDeviceEnded(devicePath));
    } else if (errno != EINTR) {
      return randomFailure(messages::readFailed(devicePath, errno));
    }
  }
  return {};
}

}  // namespace

std::string systemReason(int errorNumber) {
  // The plain English description, whatever locale the process runs in.
  const char* text = strerrordesc_np(errorNumber);
  std::string reason = text != nullptr ? text : "unknown error " + std::to_string(errorNumber);
  // Compares against ASCII bounds instead of calling toupper or tolower, which depend on the
  // locale.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

int UniqueFd::reset() {
  if (fd_ < 0) return 0;
  // The member becomes -1 before close runs, so a later reset or the destructor cannot close a
  // number the system has since given to another file.
  return ::close(std::exchange(fd_, -1));
}

std::expected<void, int> writeAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // Earlier rounds may already have written part of the data; the caller learns the error but
    // not how much went out.
    if (written < 0) return std::unexpected(errno);
    // Nothing written and no error: the descriptor takes no more.
    if (written == 0) return std::unexpected(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void> fillRandom(std::span<std::uint8_t> out, GetRandomCall call, const char* devicePath) {
  while (!out.empty()) {
    // Flags 0: block until the kernel's generator has been seeded, then
    // never again; the bytes are fit for keys.
    const ssize_t got = call(out.data(), out.size(), 0);
    if (got > 0) {
      out = out.subspan(static_cast<std::size_t>(got));
    } else if (got < 0 && errno == ENOSYS) {
      // By now `out` is only the part still unfilled, so bytes already obtained are kept. EINTR
      // matches none of these branches and simply loops.
      return fillFromDevice(out, devicePath);
    } else if (got < 0 && errno != EINTR) {
      return randomFailure(systemReason(errno));
    } else if (got == 0) {
      return randomFailure(std::string(messages::kRandomCallGaveNothing));
    }
  }
  return {};
}

Result<void> fillRandom(std::span<std::uint8_t> out) { return fillRandom(out, ::getrandom); }

std::expected<void, int> readSecretFile(const std::string& path, SecretBuffer& out,
                                        std::size_t limit) {
  out.clear();
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  return readSecretFile(fd.get(), out, limit);
}

std::expected<void, int> readToEnd(int fd, SecretBuffer& out, std::size_t limit) {
  // Room for a typical token at once; the buffer doubles as it fills.
  constexpr std::size_t kFirstRoom = 4096;
  out.reserve(out.size() + kFirstRoom);
  const std::size_t start = out.size();
  for (;;) {
    // One byte past the limit is enough to know there is too much.
    if (out.size() - start > limit) return std::unexpected(EFBIG);
    // A read into no room returns 0, which would pass for the end of the file, so a full buffer
    // must grow first.
    if (out.size() == out.capacity()) out.reserve(2 * out.capacity());
    const std::span<std::uint8_t> room = out.spare();
    const ssize_t n = ::read(fd, room.data(), room.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // With a limit of 10, a 10-byte file passes the check above and ends here, while an 11th byte
    // gives EFBIG.
    if (n == 0) return {};
    out.commit(static_cast<std::size_t>(n));
  }
}

std::expected<void, int> readSecretFile(int fd, SecretBuffer& out, std::size_t limit) {
  out.clear();
  auto read = readToEnd(fd, out, limit);
  // readToEnd leaves a partial secret behind when it fails, so it is dropped here.
  if (!read) out.clear();
  return read;
}

}  // namespace vesk
