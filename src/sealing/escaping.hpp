// A secret text as a payload carries it: its JSON string form, written
// where the text stands so that a large text needs no second buffer.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::escaping {

// The length of the text's JSON string form, quotation marks left out, and
// whether the text is well-formed UTF-8: false when some byte begins no
// well-formed sequence and would be written as \ufffd.
struct EscapedSize {
  std::size_t length = 0;
  bool wellFormed = true;
};
EscapedSize measureEscaped(std::string_view text);
inline std::size_t escapedLength(std::string_view text) { return measureEscaped(text).length; }

// Writes the JSON string form (without quotation marks) to `out`, which has
// room for escapedLength(text) bytes, and returns the end of what it wrote.
// The text may stand in that room itself, as long as it ends where the
// room ends: the escaped form is never shorter than the text, so writing
// from the front never overtakes reading.
char* writeEscaped(std::string_view text, char* out);

}  // namespace vesk::escaping
