/*
 * Fills a span with random bytes from a system call passed in by the caller, moving to a device
 * file for the bytes still missing if that call reports ENOSYS; both loops cut the filled front
 * off the span, so success means it was filled completely.
 */
#include "sealing/random.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sealing/messages.hpp"
#include "sealing/sealing.hpp"

namespace vesk {
namespace random {
namespace {

std::unexpected<Failure> randomFailure(const std::string& reason) {
  return std::unexpected(Failure{messages::randomFailed(reason), FailureKind::randomSource});
}

Result<void> fillFromDevice(std::span<std::uint8_t> out, const char* devicePath) {
  const int fd = ::open(devicePath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return randomFailure(messages::openFailed(devicePath, errno));
  // Closes the descriptor on every return; a failure message is built from errno before this
  // destructor runs, so close cannot disturb it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  while (!out.empty()) {
    const ssize_t got = ::read(fd, out.data(), out.size());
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

Result<void> fill(std::span<std::uint8_t> out, GetRandomCall call, const char* devicePath) {
  while (!out.empty()) {
    // Flags 0: block until the kernel's generator has been seeded, then
    // never again; the bytes are fit for keys.
    const ssize_t got = call(out.data(), out.size(), 0);
    // With 32 bytes wanted and 20 delivered, the next call asks for 12; EINTR matches no branch,
    // so the same request is repeated.
    if (got > 0) {
      out = out.subspan(static_cast<std::size_t>(got));
    } else if (got < 0 && errno == ENOSYS) {
      return fillFromDevice(out, devicePath);
    } else if (got < 0 && errno != EINTR) {
      return randomFailure(messages::systemReason(errno));
    } else if (got == 0) {
      // Retrying on zero bytes could loop forever.
      return randomFailure(std::string(messages::kRandomCallGaveNothing));
    }
  }
  return {};
}

}  // namespace random

RandomSource systemRandom() {
  return [](std::span<std::uint8_t> out) { return random::fill(out, ::getrandom, "/dev/urandom"); };
}

}  // namespace vesk
