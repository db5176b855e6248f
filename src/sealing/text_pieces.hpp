// A secret text that arrives in pieces (the chunks in which standard input
// was read), taken as one text: the blank test and the JSON string form of
// the payload. A UTF-8 sequence may straddle two or more pieces; it is read
// as the one character it encodes.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string_view>

namespace vesk::pieces {

// True when the text is empty or holds nothing but white space. Only the
// start of the text is looked at, up to its first other character.
bool isBlank(std::span<const std::string_view> pieces);

// The length of the text's JSON string form, quotation marks left out, and
// whether the text is well-formed UTF-8: false when some byte begins no
// well-formed sequence and would be written as \ufffd.
struct EscapedSize {
  std::size_t length = 0;
  bool wellFormed = true;
};
EscapedSize measureEscaped(std::span<const std::string_view> pieces);
inline std::size_t escapedLength(std::span<const std::string_view> pieces) {
  return measureEscaped(pieces).length;
}
inline std::size_t escapedLength(std::string_view text) { return escapedLength({&text, 1}); }

// Writes the JSON string form (without quotation marks) to `out`, which has
// room for escapedLength(pieces) bytes, and returns the end of what it
// wrote. Once piece i has been written in full it calls done(i), after
// which piece i is not read again, so the caller may wipe and free it.
char* writeEscaped(std::span<const std::string_view> pieces, char* out,
                   const std::function<void(std::size_t)>& done);
inline char* writeEscaped(std::string_view text, char* out) {
  return writeEscaped({&text, 1}, out, [](std::size_t) {});
}

}  // namespace vesk::pieces
