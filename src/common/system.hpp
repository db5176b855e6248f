// What every program needs of the operating system: the wording of its error
// numbers, descriptors and library handles that close themselves, and the
// secure random generator.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/failure.hpp"
#include "common/secret_buffer.hpp"

namespace vesk {

// The system's description of an error number, with its first letter in
// lower case ("no such file or directory"), whatever the locale.
std::string systemReason(int errorNumber);

namespace messages {

inline std::string openFailed(std::string_view path, int errorNumber) {
  return "open " + std::string(path) + ": " + systemReason(errorNumber);
}
inline std::string readFailed(std::string_view path, int errorNumber) {
  return "read " + std::string(path) + ": " + systemReason(errorNumber);
}

// The whole diagnostic line for a broken random source; it is printed as it
// stands, without the usual prefix.
inline std::string randomFailed(std::string_view reason) {
  return "fatal error: could not read random data: " + std::string(reason);
}
inline std::string randomDeviceEnded(std::string_view devicePath) {
  return "unexpected end of " + std::string(devicePath);
}
inline constexpr std::string_view kRandomCallGaveNothing = "the generator returned no bytes";

}  // namespace messages

// An open file descriptor, closed when it dies. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now; the result of close(2), or 0 when nothing was open.
  int reset();

 private:
  int fd_ = -1;
};

// Writes all of `bytes` to the descriptor, going on after short writes and
// interruptions; the error number when the descriptor refuses.
std::expected<void, int> writeAll(int fd, std::span<const std::uint8_t> bytes);
inline std::expected<void, int> writeAll(int fd, std::string_view text) {
  return writeAll(fd, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// Reads the descriptor from where it stands to its end and appends what it
// gives to `out`, which grows as it fills. The error number when a read
// fails, or EFBIG once `out` would hold more than `limit` bytes; what was
// read is then still in `out`.
std::expected<void, int> readToEnd(int fd, SecretBuffer& out, std::size_t limit = SIZE_MAX);

// Reads the whole file at `path` into `out`, which is emptied first, for a
// file that holds a secret. The error number when the file cannot be
// opened or read, or EFBIG when it holds more than `limit` bytes; then
// `out` is empty.
std::expected<void, int> readSecretFile(const std::string& path, SecretBuffer& out,
                                        std::size_t limit = SIZE_MAX);
// The same from a descriptor the caller opened (and may have looked at
// first), read from where it stands to its end; the caller keeps it.
std::expected<void, int> readSecretFile(int fd, SecretBuffer& out, std::size_t limit = SIZE_MAX);

// A deleter for std::unique_ptr that hands the pointer to a C library's own
// release function: std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>>.
template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* pointer) const {
    Free(pointer);
  }
};

// A call of getrandom's shape: fills up to `size` bytes, returns how many,
// or -1 with errno set.
using GetRandomCall = ssize_t (*)(void* buffer, std::size_t size, unsigned flags);

// Fills `out` with bytes fit for keys through `call`, reading on after
// partial fills and interruptions; only where the call does not exist
// (ENOSYS) it reads the device file at `devicePath` instead. A failure has
// kind randomSource and its message is the whole diagnostic line.
Result<void> fillRandom(std::span<std::uint8_t> out, GetRandomCall call,
                        const char* devicePath = "/dev/urandom");
// The same through the system's getrandom.
Result<void> fillRandom(std::span<std::uint8_t> out);

}  // namespace vesk
