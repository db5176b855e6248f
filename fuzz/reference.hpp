// Small, deliberately plain models of the rules that the fuzz targets check
// the program against. They favour being obviously right over being fast and
// share no code with the parsers they judge.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::fuzz {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// The length of the well-formed UTF-8 sequence at text[pos] (shortest form,
// no surrogates, nothing above U+10FFFF) and its scalar value, or nullopt.
struct Scalar {
  char32_t value;
  std::size_t length;
};
inline std::optional<Scalar> scalarAt(std::string_view text, std::size_t pos) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return Scalar{lead, 1};
  std::size_t length = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
  } else {
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  char32_t value = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b(i) & 0x3Fu);
  }
  constexpr char32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (value < kShortest[length] || value > 0x10FFFF) return std::nullopt;
  if (value >= 0xD800 && value <= 0xDFFF) return std::nullopt;
  return Scalar{value, length};
}

inline bool isUnicodeSpace(char32_t c) {
  constexpr char32_t kSpaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                  0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                  0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F,
                                  0x205F, 0x3000};
  for (char32_t s : kSpaces) {
    if (c == s) return true;
  }
  return false;
}

// The text cut into characters and stray bytes, walked from the front.
// Trimming from the back walks the same cut, so a stray byte at the end
// stops it just as one at the front does.
inline std::string_view trimmed(std::string_view text) {
  struct Piece {
    std::size_t start, length;
    bool space;
  };
  std::size_t begin = 0, end = 0;
  bool seenOther = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto s = scalarAt(text, pos);
    const Piece piece{pos, s ? s->length : 1, s && isUnicodeSpace(s->value)};
    if (!piece.space) {
      if (!seenOther) begin = piece.start;
      seenOther = true;
      end = piece.start + piece.length;
    }
    pos += piece.length;
  }
  return seenOther ? text.substr(begin, end - begin) : std::string_view{};
}

// True when every byte of the text belongs to a well-formed sequence.
inline bool isWellFormed(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const auto s = scalarAt(text, pos);
    if (!s) return false;
    pos += s->length;
  }
  return true;
}

// The text with every byte that does not begin a well-formed sequence
// replaced by U+FFFD, as a JSON reader sees a payload string.
inline std::string withReplacements(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    if (const auto s = scalarAt(text, pos)) {
      out.append(text.substr(pos, s->length));
      pos += s->length;
    } else {
      out += "\xEF\xBF\xBD";
      ++pos;
    }
  }
  return out;
}

// The integer syntax of option views: sign, then decimal, 0x/0o/0b with a
// prefix, or a leading 0 for octal; single underscores between digits or
// right after a prefix.
inline std::expected<std::int64_t, std::string> integerValue(std::string_view s) {
  const std::string syntax = "parse error";
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    switch (s[1]) {
      case 'x': case 'X': base = 16; prefixed = true; break;
      case 'o': case 'O': prefixed = true; break;
      case 'b': case 'B': base = 2; prefixed = true; break;
      default: break;
    }
  }
  if (prefixed) s.remove_prefix(2);
  if (s.empty() || s.back() == '_' || s.find("__") != std::string_view::npos) {
    return std::unexpected(syntax);
  }
  if (!prefixed && s.front() == '_') return std::unexpected(syntax);
  UInt128 magnitude = 0;
  for (char c : s) {
    if (c == '_') continue;
    int digit = 99;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit >= base) return std::unexpected(syntax);
    // Saturate well above the range; only "too large" matters past it.
    if (magnitude < (static_cast<UInt128>(1) << 100)) {
      magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
  }
  const UInt128 limit = static_cast<UInt128>(1) << 63;
  if (magnitude > limit || (!negative && magnitude == limit)) {
    return std::unexpected(std::string("value out of range"));
  }
  const auto wide = static_cast<Int128>(magnitude);
  return static_cast<std::int64_t>(negative ? -wide : wide);
}

}  // namespace vesk::fuzz
