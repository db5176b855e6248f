// How the secret is read in: straight into the buffer that becomes its
// payload, and the base name that a file payload carries.
#pragma once

#include <cstddef>
#include <string_view>

#include "sealing/sealing.hpp"

namespace vesk::reading {

// Standard input is read into room that starts at this size and doubles.
inline constexpr std::size_t kFirstTextRoom = 64 * 1024;

// A file is read a chunk at a time and each chunk encoded into the payload.
// Sizes are multiples of 3: every chunk but the last is full, so each
// encodes to base64 on its own and the pieces join into one text. A file
// of known size is read in chunks of its size up to the largest; past what
// was expected, and for a file of unknown size, chunks grow from the first
// size to the largest.
inline constexpr std::size_t kFirstChunkSize = 3 * 16 * 1024;
inline constexpr std::size_t kLargestChunkSize = 3 * 1024 * 1024;
static_assert(kFirstChunkSize % 3 == 0 && kLargestChunkSize % 3 == 0);

// The last element of `path`, "/" being the only separator: trailing "/"
// are dropped first; a path of "/" only gives "/", an empty one ".". The
// view points into `path`, or at a literal.
std::string_view baseName(std::string_view path);

// The file payload of the open descriptor `fd`, read to its end. The
// payload is laid out for `expectedSize` bytes (a regular file's size when
// it was opened, 0 when there is none); a file that turns out longer or
// shorter still gives exactly what was read. `path` names the file in
// failures, "read PATH: REASON"; `name` is the base name to carry.
Result<Payload> readFilePayload(int fd, std::size_t expectedSize, std::string_view path,
                                std::string_view name);

}  // namespace vesk::reading
