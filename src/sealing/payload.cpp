#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "common/system.hpp"
#include "common/text.hpp"
#include "sealing/escaping.hpp"
#include "sealing/format.hpp"
#include "sealing/messages.hpp"
#include "sealing/reading.hpp"
#include "sealing/sealing.hpp"

namespace vesk {
namespace reading {

std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace reading

namespace {

using format::kFileMiddle;
using format::kFileTail;
using format::kHead;
using format::kTextTail;

// Where the payload's text starts in its buffer, and its body after the head.
constexpr std::size_t kTextStart = kNonceSize;
constexpr std::size_t kBodyStart = kTextStart + kHead.size();

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Reads into `chunk` until it is full or the input ends (then sets `ended`).
// Returns 0, or the error number of a failed read.
int fill(int fd, SecretBuffer& chunk, std::size_t room, bool& ended) {
  chunk.clear();
  while (chunk.size() < room) {
    const ssize_t got = ::read(fd, chunk.spare().data(), room - chunk.size());
    if (got > 0) {
      chunk.commit(static_cast<std::size_t>(got));
    } else if (got == 0) {
      ended = true;
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// The whole buffer of a file payload: the room around the text, the head,
// the base64 of `fileSize` bytes and the tail with the escaped name.
std::size_t filePayloadBuffer(std::size_t fileSize, std::size_t nameLength) {
  return Payload::kOverhead + kHead.size() + base64Length(fileSize) + kFileMiddle.size() +
         nameLength + kFileTail.size();
}

}  // namespace

namespace reading {

Result<Payload> readFilePayload(int fd, std::size_t expected, std::string_view path,
                                std::string_view name) {
  // The file is read a chunk at a time and encoded straight into a payload
  // of the size it is expected to have, so its bytes and their base64 never
  // exist in full at once. A file that grows while it is read makes the
  // payload grow with it; one that shrinks, shrink.
  const std::size_t nameLength = escaping::escapedLength(name);
  SecretBuffer buffer(filePayloadBuffer(expected, nameLength));
  std::size_t chunkSize =
      expected == 0 ? kFirstChunkSize : std::min((expected + 2) / 3 * 3, kLargestChunkSize);
  SecretBuffer chunk;
  std::size_t encoded = 0;
  for (bool ended = false; !ended;) {
    // Past the size expected, the chunks grow from the first size on.
    if (encoded >= expected && encoded > 0) {
      chunkSize = std::min(std::max(2 * chunkSize, kFirstChunkSize), kLargestChunkSize);
    }
    chunk.reserve(chunkSize);
    if (const int error = fill(fd, chunk, chunkSize, ended)) {
      return fail(messages::readFailed(path, error));
    }
    const std::size_t total = encoded + chunk.size();
    const std::size_t needed = filePayloadBuffer(total, nameLength);
    if (needed > buffer.capacity()) buffer.reserve(std::max(needed, 2 * buffer.capacity()));
    if (needed > buffer.size()) buffer.resize(needed);
    encodeBase64To(chunk.bytes(), buffer.chars() + kBodyStart + base64Length(encoded));
    encoded = total;
  }
  buffer.resize(filePayloadBuffer(encoded, nameLength));
  put(buffer.chars() + kTextStart, kHead);
  char* tail = put(buffer.chars() + kBodyStart + base64Length(encoded), kFileMiddle);
  put(escaping::writeEscaped(name, tail), kFileTail);
  return Payload(std::move(buffer));
}

}  // namespace reading

namespace {

Result<Payload> readFile(std::string_view path, std::string_view name) {
  const std::string pathText(path);
  const UniqueFd file(::open(pathText.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return fail(messages::openFailed(path, errno));
  const int fd = file.get();

  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(messages::readFailed(path, errno));
  // Pipes and devices have no size to go by.
  const std::size_t expected =
      S_ISREG(status.st_mode) && status.st_size > 0 ? static_cast<std::size_t>(status.st_size) : 0;
  return reading::readFilePayload(fd, expected, path, name);
}

Result<Payload> readStandardInput(int fd) {
  // The text is read straight into the buffer that becomes the payload,
  // behind the room for the nonce and the payload's head; it is escaped
  // where it stands, and sealed there in turn.
  SecretBuffer buffer;
  buffer.reserve(kBodyStart + reading::kFirstTextRoom);
  buffer.resize(kBodyStart);
  if (auto read = readToEnd(fd, buffer); !read) {
    // A standard input that was closed before the program started reads as
    // an empty one; a descriptor that is open but not for reading (0>file)
    // is a read failure like any other.
    const bool closed = read.error() == EBADF && ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    if (!closed || buffer.size() != kBodyStart) {
      return fail(messages::readFailed(messages::kStdinName, read.error()));
    }
  }
  const std::size_t length = buffer.size() - kBodyStart;
  const std::string_view text = buffer.text().substr(kBodyStart);
  if (trimSpace(text).empty()) return fail(std::string(messages::kNothingOnStdin));
  // A text travels as a JSON string, in which a stray byte could only stand
  // as U+FFFD: the recipient would get other bytes than were given while the
  // run reported success. Such input is refused instead.
  const escaping::EscapedSize escaped = escaping::measureEscaped(text);
  if (!escaped.wellFormed) return fail(std::string(messages::kStdinNotText));

  buffer.resize(kBodyStart + escaped.length + kTextTail.size() + kTagSize);
  char* body = buffer.chars() + kBodyStart;
  if (escaped.length > length) {
    // The text moves to the end of the room its escaped form takes, and is
    // escaped from there to the front, over itself.
    char* moved = body + (escaped.length - length);
    std::memmove(moved, body, length);
    escaping::writeEscaped({moved, length}, body);
  }
  put(buffer.chars() + kTextStart, kHead);
  put(body + escaped.length, kTextTail);
  return Payload(std::move(buffer));
}

}  // namespace

Result<Payload> buildPayload(std::string_view filePath, int stdinFd) {
  // Memory that runs out, or a secret larger than a buffer can grow, is
  // told as a read that failed for want of memory.
  const auto outOfMemory = [&] {
    return fail(messages::readFailed(filePath.empty() ? messages::kStdinName : filePath, ENOMEM));
  };
  try {
    if (!filePath.empty()) return readFile(filePath, reading::baseName(filePath));
    return readStandardInput(stdinFd);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  } catch (const std::length_error&) {
    return outOfMemory();
  }
}

}  // namespace vesk
