// Small text helpers shared by every program and folder: UTF-8 walking,
// Unicode white-space trimming, the quoted form used in messages, text made
// safe for a terminal, ASCII case, hexadecimal digits, base64.
//
// Trimming looks odd in two ways that tokens and lifetimes rely on: a byte
// that is not part of well-formed UTF-8 is not white space and stops it,
// and U+200B, U+FEFF and U+0000 are kept, while U+0085, U+00A0 and U+3000
// are removed. Pinned by TrimSpace.RemovesUnicodeWhiteSpaceAtBothEnds
// (common_tests) and the fuzz target fuzz/text.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/secret_buffer.hpp"

namespace vesk {

// One well-formed UTF-8 sequence: shortest form, no surrogates, nothing
// above U+10FFFF.
struct CodePoint {
  char32_t value;
  std::size_t length;  // 1 to 4 bytes
};

// Decodes the sequence that starts at text[pos]; nullopt when the byte there
// does not begin a well-formed sequence (a stray byte). pos < text.size().
std::optional<CodePoint> decodeUtf8(std::string_view text, std::size_t pos);

// Writes the UTF-8 encoding of a scalar value to `out`; returns its length.
std::size_t encodeUtf8(char32_t value, char (&out)[4]);

// True for the characters with the Unicode White_Space property.
bool isWhiteSpace(char32_t c);

// True for characters that show nothing or change how the text around them
// is shown: controls, format characters (zero-width ones, direction marks
// and overrides, the byte order mark), line and paragraph separators, and
// surrogates.
bool isInvisible(char32_t c);

// The text without white space at either end. A stray byte is not white space
// and stops the trimming. The view points into `text`.
std::string_view trimSpace(std::string_view text);

// The quoted form of a text: between double quotes, with backslash escapes
// for quotes, backslashes, control characters, stray bytes (\xNN) and other
// characters that are not printable (\uNNNN, \UNNNNNNNN).
std::string quotedForm(std::string_view text);

// The text with every control character other than tab and line feed written
// as a visible escape: C0 controls and DEL as \xNN, the C1 controls U+0080 to
// U+009F as \u00NN, and a stray byte from 0x80 to 0x9F (which 8-bit terminals
// read as a C1 control) as \xNN. Everything else stays as it is. Text that
// another party wrote (a service's answer, a secret shown on a terminal)
// passes through here so that it cannot move the cursor, retitle the window
// or hide text.
std::string harmlessText(std::string_view text);
// The same appended to a buffer, for a secret shown on a terminal.
void appendHarmlessText(std::string_view text, SecretBuffer& out);

// Lower-case hexadecimal digits, indexed by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";
// The value of a hexadecimal digit in either case; -1 for any other byte.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ASCII letters folded to lower case; every other byte unchanged.
constexpr char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
std::string lowerAscii(std::string_view text);
// Equal when ASCII letter case is ignored (header names, schemes, codings).
bool equalsIgnoringCase(std::string_view a, std::string_view b);
// The text without spaces and tabs at either end, as header values are read.
std::string_view trimBlanks(std::string_view text);

// The value of each byte as a character of standard base64: 0 to 63 for
// the alphabet, kBase64Pad for "=" and kNotBase64 for every other byte.
inline constexpr std::uint8_t kNotBase64 = 0xFF;
inline constexpr std::uint8_t kBase64Pad = 0xFE;
inline constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotBase64);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  table[static_cast<unsigned char>('=')] = kBase64Pad;
  return table;
}();

// Standard base64 with "=" padding and no line breaks.
std::string encodeBase64(std::span<const std::uint8_t> bytes);
// Base64 length of `size` bytes, padding included.
constexpr std::size_t base64Length(std::size_t size) { return (size + 2) / 3 * 4; }
// Writes the base64 of `bytes` to `out`, which holds base64Length(bytes.size())
// bytes. Used where the text is produced piece by piece.
void encodeBase64To(std::span<const std::uint8_t> bytes, char* out);
// Strict decoding: the length is a multiple of four, only the alphabet and
// final padding, and the bits that the padding leaves over are zero;
// nullopt otherwise. Every byte string has exactly one text that decodes
// to it.
std::optional<std::string> decodeBase64(std::string_view text);

// The URL- and filename-safe alphabet without padding, as used in links.
std::string encodeBase64Url(std::span<const std::uint8_t> bytes);
// The same appended to a buffer, for bytes that are a key.
void appendBase64Url(std::span<const std::uint8_t> bytes, SecretBuffer& out);
// Strict decoding of unpadded base64url; nullopt on any other character,
// on padding, on an impossible length, or on left-over bits that are not
// zero.
std::optional<std::string> decodeBase64Url(std::string_view text);
// The same into a buffer, for a text that holds a key or a ticket.
std::optional<SecretBuffer> decodeSecretBase64Url(std::string_view text);

// Views a text as bytes and bytes as a text, without copying.
inline std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace vesk
