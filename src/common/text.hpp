// Small text helpers shared by every part of the program: UTF-8 walking,
// Unicode white-space trimming, the quoted form used in messages, base64.
//
// Trimming looks odd in two ways that tokens and lifetimes rely on: a byte
// that is not part of well-formed UTF-8 is not white space and stops it,
// and U+200B, U+FEFF and U+0000 are kept, while U+0085, U+00A0 and U+3000
// are removed. Pinned by TrimSpace.RemovesUnicodeWhiteSpaceAtBothEnds
// (common_tests) and the fuzz target fuzz/text.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// Appends the UTF-8 encoding of a scalar value.
void appendUtf8(std::string& out, char32_t value);

// True for the characters with the Unicode White_Space property.
bool isWhiteSpace(char32_t c);

// The text without white space at either end. A stray byte is not white space
// and stops the trimming. The view points into `text`.
std::string_view trimSpace(std::string_view text);

// The quoted form of a text: between double quotes, with backslash escapes
// for quotes, backslashes, control characters, stray bytes (\xNN) and other
// characters that are not printable (\uNNNN, \UNNNNNNNN).
std::string quotedForm(std::string_view text);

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
// Strict decoding of unpadded base64url; nullopt on any other character,
// on padding, on an impossible length, or on left-over bits that are not
// zero.
std::optional<std::string> decodeBase64Url(std::string_view text);

// Views a text as bytes and bytes as a text, without copying.
inline std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
inline std::string_view asText(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace vesk
