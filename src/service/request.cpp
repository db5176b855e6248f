/*
 * Produces the upload JSON on demand as three joined pieces: a short head, the blob's base64 and a
 * short tail. Only head and tail are stored; the base64 is computed from the blob at each read.
 * Reading changes nothing in the object, so the same offset gives the same bytes again as long as
 * the blob stays alive and unchanged.
 */
#include "service/request.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "common/text.hpp"

namespace vesk {
namespace {

std::string decimal(std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run out
  // of room.
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  return std::string(digits, end);
}

std::size_t copyText(const std::string& text, std::size_t position, std::span<char> out) {
  // Needs position <= text.size(), or the subtraction wraps; read picks the piece by offset and so
  // keeps to this.
  const std::size_t count = std::min(out.size(), text.size() - position);
  std::memcpy(out.data(), text.data() + position, count);
  return count;
}

}  // namespace

UploadBody::UploadBody(std::span<const std::uint8_t> sealedBlob, const UploadLimits& limits)
    : head_("{\"available_in\":" + decimal(limits.availableIn) +
            ",\"burn\":" + (limits.burn ? "true" : "false") + ",\"ciphertext\":\""),
      blob_(sealedBlob),
      tail_("\",\"expires_in\":" + decimal(limits.expiresIn) +
            ",\"max_views\":" + decimal(limits.maxViews) + "}") {}

std::size_t UploadBody::size() const {
  return head_.size() + base64Length(blob_.size()) + tail_.size();
}

std::size_t UploadBody::read(std::size_t offset, std::span<char> out) const {
  const std::size_t tailBegin = head_.size() + base64Length(blob_.size());
  const std::size_t end = size();
  std::size_t written = 0;
  // Each pass writes at least one byte, since there is room and the offset lies inside a piece; a
  // single call may cross from head to base64 to tail.
  while (written < out.size() && offset < end) {
    const std::span<char> room = out.subspan(written);
    std::size_t count = 0;
    if (offset < head_.size()) {
      count = copyText(head_, offset, room);
    } else if (offset < tailBegin) {
      count = readBase64(offset - head_.size(), room);
    } else {
      count = copyText(tail_, offset - tailBegin, room);
    }
    written += count;
    offset += count;
  }
  return written;
}

std::size_t UploadBody::readBase64(std::size_t position, std::span<char> out) const {
  const std::size_t encodedSize = base64Length(blob_.size());
  const std::size_t group = position / 4;
  const std::size_t skip = position % 4;
  const std::size_t groupBytes = group * 3;
  if (skip != 0 || out.size() < 4) {
    // The reader stopped or starts inside a four-character group: encode
    // that one group aside and hand over the part asked for.
    char encoded[4];
    // For a 4-byte blob and position 5, group 1 starts at byte 3: its single byte is encoded with
    // padding, and up to 3 characters from index 1 are handed over.
    encodeBase64To(blob_.subspan(groupBytes, std::min<std::size_t>(3, blob_.size() - groupBytes)),
                   encoded);
    const std::size_t count = std::min(4 - skip, out.size());
    std::memcpy(out.data(), encoded + skip, count);
    return count;
  }
  // Whole groups straight into the reader's buffer, from whole 3-byte slices
  // of the blob; only the blob's last slice may be short (and padded).
  const std::size_t groups = std::min(out.size() / 4, (encodedSize - position) / 4);
  // Clipped to the blob's end: 4 bytes with room for 10 characters give 2 groups, which would span
  // 6 bytes, but only 4 are encoded, into 8 characters.
  const std::size_t bytes = std::min(groups * 3, blob_.size() - groupBytes);
  encodeBase64To(blob_.subspan(groupBytes, bytes), out.data());
  return groups * 4;
}

}  // namespace vesk
