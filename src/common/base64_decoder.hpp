// The one strict base64 decoder, fed a text in parts of any size. Strict
// means canonical: only the alphabet, "=" only to fill the last group of
// the standard form (and nowhere in the URL form), no white space, and the
// bits that the last group leaves over are zero, so that exactly one text
// stands for each byte string. OpenSSL's streaming decoder passes white
// space and more, so this small one is ours; nothing else decodes base64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vesk {

class Base64Decoder {
 public:
  enum class Alphabet : std::uint8_t {
    standard,  // "+" and "/", padded with "=" to whole groups of four
    url,       // "-" and "_", unpadded
  };

  explicit Base64Decoder(Alphabet alphabet = Alphabet::standard) : alphabet_(alphabet) {}
  Base64Decoder(const Base64Decoder&) = delete;
  Base64Decoder& operator=(const Base64Decoder&) = delete;
  // The characters of an unfinished group are wiped: they may be a key's.
  ~Base64Decoder();

  // Room that update() needs for a part of `size` characters.
  static constexpr std::size_t maxDecoded(std::size_t size) { return (size + 3) / 4 * 3; }

  // Decodes the next part to `out`, which has room for maxDecoded(part.size())
  // bytes; returns how many were written, or nullopt once the text is known
  // not to be canonical (for good: later calls fail too). Every group is
  // read before its bytes are written, so `out` may be the part's own
  // memory, decoding it over its front.
  std::optional<std::size_t> update(std::string_view part, std::uint8_t* out);

  // The text has ended: the last bytes (at most two, of an unpadded last
  // group) go to `out`; nullopt when the text stops inside a group.
  std::optional<std::size_t> finish(std::uint8_t* out);

 private:
  std::uint8_t value(char c) const;
  std::nullopt_t fail();

  Alphabet alphabet_;
  std::uint8_t group_[4] = {};  // values of the group being read
  std::size_t groupSize_ = 0;
  int padding_ = 0;             // "=" seen in the last group
  bool done_ = false;           // a padded group ended the text
  bool failed_ = false;
};

}  // namespace vesk
