#include "common/base64_decoder.hpp"

#include "common/secret_buffer.hpp"
#include "common/text.hpp"

namespace vesk {

Base64Decoder::~Base64Decoder() { wipeBytes(group_); }

// A character's value, kBase64Pad for "=" in the standard form, or kNotBase64.
std::uint8_t Base64Decoder::value(char c) const {
  if (alphabet_ == Alphabet::standard) return kBase64Values[static_cast<unsigned char>(c)];
  if (c == '-') return 62;
  if (c == '_') return 63;
  const std::uint8_t v = kBase64Values[static_cast<unsigned char>(c)];
  return v < 62 ? v : kNotBase64;
}

std::nullopt_t Base64Decoder::fail() {
  failed_ = true;
  return std::nullopt;
}

std::optional<std::size_t> Base64Decoder::update(std::string_view part, std::uint8_t* out) {
  if (failed_) return std::nullopt;
  std::size_t written = 0;
  std::size_t i = 0;
  const std::size_t n = part.size();
  const auto put = [&](const std::uint8_t (&g)[4]) {
    out[written] = static_cast<std::uint8_t>(g[0] << 2 | g[1] >> 4);
    out[written + 1] = static_cast<std::uint8_t>(g[1] << 4 | g[2] >> 2);
    out[written + 2] = static_cast<std::uint8_t>(g[2] << 6 | g[3]);
    written += 3;
  };
  while (i < n) {
    // Whole groups while nothing is held: a file's body can be hundreds of
    // MiB, so a bad character is noticed once per group, not per character.
    if (groupSize_ == 0 && !done_) {
      while (n - i >= 4) {
        const std::uint8_t g[4] = {value(part[i]), value(part[i + 1]), value(part[i + 2]), value(part[i + 3])};
        if ((g[0] | g[1] | g[2] | g[3]) >= 64) break;  // padding or a stranger: read one at a time
        put(g);
        i += 4;
      }
      if (i == n) break;
    }
    const std::uint8_t v = value(part[i++]);
    if (done_ || v == kNotBase64) return fail();
    if (v == kBase64Pad) {
      // "=" only in the last two places of a group, "xx==" or "xxx=".
      if (groupSize_ < 2) return fail();
      ++padding_;
      group_[groupSize_++] = 0;
    } else {
      if (padding_ > 0) return fail();  // after "=" only "=" fills the group
      group_[groupSize_++] = v;
    }
    if (groupSize_ < 4) continue;
    groupSize_ = 0;
    if (padding_ == 0) {
      put(group_);
      continue;
    }
    // The bits that the padding leaves over must be zero.
    if ((padding_ == 2 && (group_[1] & 0x0F) != 0) || (padding_ == 1 && (group_[2] & 0x03) != 0)) {
      return fail();
    }
    std::uint8_t last[4] = {group_[0], group_[1], group_[2], group_[3]};
    put(last);
    written -= static_cast<std::size_t>(padding_);
    done_ = true;
  }
  return written;
}

std::optional<std::size_t> Base64Decoder::finish(std::uint8_t* out) {
  if (failed_) return std::nullopt;
  if (groupSize_ == 0) return 0;
  // Only the URL form may end inside a group, and not after one character.
  if (alphabet_ == Alphabet::standard || groupSize_ == 1) return fail();
  const std::size_t size = groupSize_ - 1;
  const std::uint8_t spare = groupSize_ == 2 ? (group_[1] & 0x0F) : (group_[2] & 0x03);
  if (spare != 0) return fail();
  out[0] = static_cast<std::uint8_t>(group_[0] << 2 | group_[1] >> 4);
  if (size == 2) out[1] = static_cast<std::uint8_t>(group_[1] << 4 | group_[2] >> 2);
  groupSize_ = 0;
  return size;
}

}  // namespace vesk
