#include "common/text.hpp"

#include "common/base64_decoder.hpp"

#include <openssl/evp.h>
#include <utf8proc.h>

#include <array>
#include <cstring>

namespace vesk {

// utf8proc reads and writes the sequences: its reader refuses overlong forms,
// surrogates and values above U+10FFFF, as a well-formed sequence must.
std::optional<CodePoint> decodeUtf8(std::string_view text, std::size_t pos) {
  utf8proc_int32_t value = 0;
  const utf8proc_ssize_t length =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                       static_cast<utf8proc_ssize_t>(text.size() - pos), &value);
  if (length <= 0) return std::nullopt;
  return CodePoint{static_cast<char32_t>(value), static_cast<std::size_t>(length)};
}

std::size_t encodeUtf8(char32_t c, char (&out)[4]) {
  return static_cast<std::size_t>(
      utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), reinterpret_cast<utf8proc_uint8_t*>(out)));
}

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto cp = decodeUtf8(text, begin);
    if (!cp || !isWhiteSpace(cp->value)) break;
    begin += cp->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last character starts at the last byte that is not a continuation
    // byte; if the sequence from there does not reach `end` exactly, the
    // final byte is a stray byte, which is not white space.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const auto cp = decodeUtf8(text.substr(0, end), start);
    if (!cp || start + cp->length != end || !isWhiteSpace(cp->value)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

void appendHex(std::string& out, std::uint32_t value, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

bool isPrintable(char32_t c) {
  if (c == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool isInvisible(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_CS:
      return true;
    default:
      return false;
  }
}

std::string quotedForm(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto cp = decodeUtf8(text, pos);
    if (!cp) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(text[pos]), 2);
      ++pos;
      continue;
    }
    const char32_t c = cp->value;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\a': out += "\\a"; break;
      case U'\b': out += "\\b"; break;
      case U'\f': out += "\\f"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          appendHex(out, c, 2);
        } else if (isPrintable(c)) {
          out.append(text.substr(pos, cp->length));
        } else if (c <= 0xFFFF) {
          out += "\\u";
          appendHex(out, c, 4);
        } else {
          out += "\\U";
          appendHex(out, c, 8);
        }
    }
    pos += cp->length;
  }
  out += '"';
  return out;
}

namespace {

bool isDirectionControl(std::uint32_t value) {
  return value == 0x061C || value == 0x200E || value == 0x200F || (value >= 0x202A && value <= 0x202E) ||
         (value >= 0x2066 && value <= 0x2069);
}

// Writes the harmless form of `text` to `out`, a std::string or a
// SecretBuffer.
template <class Out>
void putHarmless(std::string_view text, Out& out) {
  std::size_t pos = 0;
  std::size_t run = 0;  // the first byte not yet written out
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    const std::optional<CodePoint> code = decodeUtf8(text, pos);
    const std::size_t length = code ? code->length : 1;
    // C0 controls but tab and line feed, DEL, and bytes that 8-bit
    // terminals read as C1 controls, whether alone or encoded; and the
    // marks, embeddings, overrides and isolates that turn the direction of
    // the text around them, so that a service's words cannot show the
    // user's own words, or a link, in another order.
    const bool control = code ? (code->value < 0x20 && byte != '\t' && byte != '\n') ||
                                    (code->value >= 0x7f && code->value <= 0x9f) || isDirectionControl(code->value)
                              : byte >= 0x80 && byte <= 0x9f;
    if (!control) {
      pos += length;
      continue;
    }
    out.append(text.substr(run, pos - run));
    if (code && code->value >= 0x80) {
      const std::uint32_t value = code->value;
      const char escape[] = {'\\', 'u', kHexDigits[(value >> 12) & 0xF], kHexDigits[(value >> 8) & 0xF],
                             kHexDigits[(value >> 4) & 0xF], kHexDigits[value & 0xF]};
      out.append(std::string_view(escape, sizeof escape));
    } else {
      const char escape[] = {'\\', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]};
      out.append(std::string_view(escape, sizeof escape));
    }
    pos += length;
    run = pos;
  }
  out.append(text.substr(run));
}

}  // namespace

std::string harmlessText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  putHarmless(text, out);
  return out;
}

void appendHarmlessText(std::string_view text, SecretBuffer& out) {
  out.reserve(out.size() + text.size());
  putHarmless(text, out);
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

void encodeBase64To(std::span<const std::uint8_t> bytes, char* out) {
  if (bytes.empty()) return;
  // EVP_EncodeBlock ends its text with a NUL one byte past it. Every slice
  // but the last group is followed by more text that overwrites that NUL;
  // the last group goes through a small buffer so `out` needs no spare byte.
  const std::size_t lastGroup = (bytes.size() - 1) / 3 * 3;
  std::span<const std::uint8_t> head = bytes.first(lastGroup);
  // EVP_EncodeBlock takes an int length: feed it in slices that keep the
  // 3-byte grouping so the pieces join into one padded text.
  constexpr std::size_t kSlice = std::size_t{3} << 24;
  while (!head.empty()) {
    const std::size_t n = head.size() < kSlice ? head.size() : kSlice;
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out), head.data(), static_cast<int>(n));
    out += base64Length(n);
    head = head.subspan(n);
  }
  unsigned char last[5];
  const std::span<const std::uint8_t> tail = bytes.subspan(lastGroup);
  EVP_EncodeBlock(last, tail.data(), static_cast<int>(tail.size()));
  std::memcpy(out, last, 4);
}

std::string encodeBase64(std::span<const std::uint8_t> bytes) {
  // One extra byte for the terminating NUL that EVP_EncodeBlock writes.
  std::string out(base64Length(bytes.size()) + 1, '\0');
  encodeBase64To(bytes, out.data());
  out.pop_back();
  return out;
}

namespace {

// Decodes a whole text to `out`, which holds Base64Decoder::maxDecoded(text.size())
// bytes; the decoded size, or nullopt.
std::optional<std::size_t> decodeWhole(std::string_view text, Base64Decoder::Alphabet alphabet,
                                       std::uint8_t* out) {
  Base64Decoder decoder(alphabet);
  const auto body = decoder.update(text, out);
  if (!body) return std::nullopt;
  const auto tail = decoder.finish(out + *body);
  if (!tail) return std::nullopt;
  return *body + *tail;
}

}  // namespace

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out(Base64Decoder::maxDecoded(text.size()), '\0');
  const auto size = decodeWhole(text, Base64Decoder::Alphabet::standard,
                                reinterpret_cast<std::uint8_t*>(out.data()));
  if (!size) return std::nullopt;
  out.resize(*size);
  return out;
}

namespace {

// Turns the standard base64 at out[0, length) into unpadded base64url;
// returns the length without the padding.
std::size_t toBase64Url(char* out, std::size_t length) {
  while (length > 0 && out[length - 1] == '=') --length;
  for (std::size_t i = 0; i < length; ++i) {
    if (out[i] == '+') out[i] = '-';
    if (out[i] == '/') out[i] = '_';
  }
  return length;
}

}  // namespace

std::string encodeBase64Url(std::span<const std::uint8_t> bytes) {
  std::string out = encodeBase64(bytes);
  out.resize(toBase64Url(out.data(), out.size()));
  return out;
}

void appendBase64Url(std::span<const std::uint8_t> bytes, SecretBuffer& out) {
  const std::size_t at = out.size();
  // One more byte for the NUL that EVP_EncodeBlock may write.
  out.resize(at + base64Length(bytes.size()) + 1);
  encodeBase64To(bytes, out.chars() + at);
  // Shrinking wipes the padding and the NUL given up.
  out.resize(at + toBase64Url(out.chars() + at, base64Length(bytes.size())));
}

std::optional<std::string> decodeBase64Url(std::string_view text) {
  std::string out(Base64Decoder::maxDecoded(text.size()), '\0');
  const auto size =
      decodeWhole(text, Base64Decoder::Alphabet::url, reinterpret_cast<std::uint8_t*>(out.data()));
  if (!size) {
    wipeBytes({reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
    return std::nullopt;
  }
  out.resize(*size);
  return out;
}

std::optional<SecretBuffer> decodeSecretBase64Url(std::string_view text) {
  std::optional<SecretBuffer> out(std::in_place, Base64Decoder::maxDecoded(text.size()));
  const auto size = decodeWhole(text, Base64Decoder::Alphabet::url, out->data());
  if (!size) return std::nullopt;
  out->resize(*size);
  return out;
}

}  // namespace vesk
