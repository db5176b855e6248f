#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/system.hpp"
#include "common/text.hpp"
#include "sealing/format.hpp"
#include "sealing/messages.hpp"
#include "sealing/reading.hpp"
#include "sealing/sealing.hpp"
#include "sealing/text_pieces.hpp"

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
using reading::kFirstChunkSize;
using reading::kLargestChunkSize;

char* put(char* out, std::string_view text) {
  std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

char* textStart(Payload& payload) { return reinterpret_cast<char*>(payload.text().data()); }

struct Chunk {
  SecretBytes bytes;
  std::size_t used = 0;

  explicit Chunk(std::size_t size) : bytes(size) {}
  std::span<const std::uint8_t> filled() const { return bytes.span().first(used); }
};

// Chunks in reading order; all but the last are full.
using ChunkList = std::vector<Chunk>;

// Reads into `chunk` until it is full or the input ends (then sets `ended`).
// Returns 0, or the error number of a failed read.
int fill(int fd, Chunk& chunk, bool& ended) {
  while (chunk.used < chunk.bytes.size()) {
    const ssize_t got = ::read(fd, chunk.bytes.data() + chunk.used, chunk.bytes.size() - chunk.used);
    if (got > 0) {
      chunk.used += static_cast<std::size_t>(got);
    } else if (got == 0) {
      ended = true;
      return 0;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

// Reads `fd` to its end into further chunks after those in `chunks` (the
// last of which, if any, is full). Returns 0 or the error number.
int readToEnd(int fd, ChunkList& chunks) {
  bool ended = false;
  while (!ended) {
    const std::size_t size =
        chunks.empty() ? kFirstChunkSize : std::min(chunks.back().bytes.size() * 2, kLargestChunkSize);
    chunks.emplace_back(size);
    if (const int error = fill(fd, chunks.back(), ended)) return error;
  }
  return 0;
}

std::size_t filledSize(const ChunkList& chunks) {
  std::size_t size = 0;
  for (const Chunk& chunk : chunks) size += chunk.used;
  return size;
}

std::size_t filePayloadSize(std::size_t fileSize, std::size_t nameLength) {
  return kHead.size() + base64Length(fileSize) + kFileMiddle.size() + nameLength + kFileTail.size();
}

// Writes everything after the body of a file payload whose body ends at `out`.
void putFileTail(char* out, std::string_view name) {
  out = put(out, kFileMiddle);
  out = pieces::writeEscaped(name, out);
  put(out, kFileTail);
}

// A file payload whose body holds the base64 of the first `encoded` bytes
// (a multiple of 3) from `start`, followed by `rest`, which is wiped and
// released chunk by chunk as it is encoded.
Payload assembleFilePayload(Payload& start, std::size_t encoded, ChunkList& rest,
                            std::string_view name, std::size_t nameLength) {
  Payload payload(filePayloadSize(encoded + filledSize(rest), nameLength));
  char* out = put(textStart(payload), kHead);
  const std::size_t prefix = base64Length(encoded);
  if (prefix > 0) std::memcpy(out, textStart(start) + kHead.size(), prefix);
  out += prefix;
  start = Payload();  // wipes the old text
  for (Chunk& chunk : rest) {
    encodeBase64To(chunk.filled(), out);
    out += base64Length(chunk.used);
    chunk.bytes.wipe();
  }
  putFileTail(out, name);
  return payload;
}

}  // namespace

namespace reading {

Result<Payload> readFilePayload(int fd, std::size_t expected, std::string_view path,
                                std::string_view name) {
  // The file is read straight into a payload of the size it is expected to
  // have, one chunk at a time, so its bytes and their base64 never exist in
  // full at once.
  const std::size_t nameLength = pieces::escapedLength(name);
  Payload payload(filePayloadSize(expected, nameLength));
  char* body = put(textStart(payload), kHead);

  const std::size_t chunkSize =
      expected == 0 ? kFirstChunkSize : std::min((expected + 2) / 3 * 3, kLargestChunkSize);
  ChunkList rest;
  rest.emplace_back(chunkSize);
  Chunk& chunk = rest.back();
  std::size_t encoded = 0;
  bool ended = false;
  for (;;) {
    chunk.used = 0;
    if (const int error = fill(fd, chunk, ended)) return fail(messages::readFailed(path, error));
    const std::size_t total = encoded + chunk.used;
    // A file that grows or shrinks while it is read no longer fits the
    // payload made for it: the rest goes into chunks and a payload of the
    // size finally read is assembled.
    if (total > expected || (ended && total < expected)) break;
    encodeBase64To(chunk.filled(), body + base64Length(encoded));
    encoded = total;
    if (ended) {
      putFileTail(body + base64Length(encoded), name);
      return payload;
    }
  }
  if (!ended) {
    if (const int error = readToEnd(fd, rest)) return fail(messages::readFailed(path, error));
  }
  return assembleFilePayload(payload, encoded, rest, name, nameLength);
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
  ChunkList chunks;
  if (const int error = readToEnd(fd, chunks)) {
    // A standard input that was closed before the program started reads as
    // an empty one; a descriptor that is open but not for reading (0>file)
    // is a read failure like any other.
    const bool closed = error == EBADF && ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
    if (!closed || filledSize(chunks) != 0) {
      return fail(messages::readFailed(messages::kStdinName, error));
    }
    chunks.clear();
  }
  std::vector<std::string_view> views;
  views.reserve(chunks.size());
  for (const Chunk& chunk : chunks) views.push_back(asText(chunk.filled()));
  if (pieces::isBlank(views)) return fail(std::string(messages::kNothingOnStdin));
  // A text travels as a JSON string, in which a stray byte could only stand
  // as U+FFFD: the recipient would get other bytes than were given while the
  // run reported success. Such input is refused instead.
  const pieces::EscapedSize escaped = pieces::measureEscaped(views);
  if (!escaped.wellFormed) return fail(std::string(messages::kStdinNotText));

  Payload payload(kHead.size() + escaped.length + kTextTail.size());
  char* out = put(textStart(payload), kHead);
  out = pieces::writeEscaped(views, out, [&](std::size_t i) { chunks[i].bytes.wipe(); });
  put(out, kTextTail);
  return payload;
}

}  // namespace

Result<Payload> buildPayload(std::string_view filePath, int stdinFd) {
  try {
    if (!filePath.empty()) return readFile(filePath, reading::baseName(filePath));
    return readStandardInput(stdinFd);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fail(messages::readFailed(filePath.empty() ? messages::kStdinName : filePath, ENOMEM));
}

}  // namespace vesk
