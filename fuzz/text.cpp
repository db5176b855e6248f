// The shared text helpers. The quoted form must be safe to print (no raw
// control bytes, only printable characters left as they are) and must decode
// back to the input; trimming must agree with a plain model of white space;
// base64 in both alphabets must round-trip, and its strict decoders accept
// exactly the well-formed texts.
#include <utf8proc.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "reference.hpp"

namespace {

using vesk::fuzz::scalarAt;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "text: %s\n", what);
  std::abort();
}

bool printable(char32_t c) {
  if (c == U' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS: case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS: case UTF8PROC_CATEGORY_ZL: case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

std::optional<std::uint32_t> hex(std::string_view q, std::size_t& pos, std::size_t digits) {
  if (q.size() - pos < digits) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = q[pos++];
    // Lower case only.
    if (c >= '0' && c <= '9') {
      value = value * 16 + static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = value * 16 + static_cast<std::uint32_t>(c - 'a' + 10);
    } else {
      return std::nullopt;
    }
  }
  return value;
}

void appendScalar(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  const std::size_t length = c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  constexpr unsigned char kLead[] = {0, 0, 0xC0, 0xE0, 0xF0};
  out += static_cast<char>(kLead[length] | (c >> (6 * (length - 1))));
  for (std::size_t i = length - 1; i-- > 0;) out += static_cast<char>(0x80 | ((c >> (6 * i)) & 0x3F));
}

// Reads the quoted form back, checking each escape is the one the input
// called for: `input` is walked alongside to tell a stray byte from a
// character.
void checkQuoted(std::string_view input) {
  const std::string q = vesk::quotedForm(input);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') fault("quoted form not between quotes");
  std::string decoded;
  std::size_t pos = 1;
  const std::size_t end = q.size() - 1;
  while (pos < end) {
    const unsigned char lead = static_cast<unsigned char>(q[pos]);
    const auto original = decoded.size() < input.size() ? scalarAt(input, decoded.size())
                                                        : std::nullopt;
    if (lead != '\\') {
      const auto s = scalarAt(q, pos);
      if (!s || pos + s->length > end) fault("quoted form holds a byte that is not UTF-8");
      if (s->value == U'"' || s->value < 0x20 || s->value == 0x7F) fault("raw quote or control");
      if (s->value >= 0x80 && !printable(s->value)) fault("unprintable character left as it is");
      decoded.append(q, pos, s->length);
      pos += s->length;
      continue;
    }
    if (++pos >= end) fault("quoted form ends in a lone backslash");
    const char kind = q[pos++];
    static constexpr std::string_view kShort = "abfnrtv";
    static constexpr std::string_view kMeant = "\a\b\f\n\r\t\v";
    if (kind == '"' || kind == '\\') {
      decoded += kind;
    } else if (const std::size_t i = kShort.find(kind); i != std::string_view::npos) {
      decoded += kMeant[i];
    } else if (kind == 'x') {
      const auto byte = hex(q, pos, 2);
      if (!byte) fault("bad \\x escape");
      const bool control = *byte < 0x20 || *byte == 0x7F;
      const bool stray = *byte >= 0x80 && !original;
      if (!control && !stray) fault("\\x escape for a byte that needs none");
      decoded += static_cast<char>(*byte);
    } else if (kind == 'u' || kind == 'U') {
      const auto value = hex(q, pos, kind == 'u' ? 4 : 8);
      if (!value) fault("bad \\u or \\U escape");
      const char32_t c = *value;
      if (c < 0x80 || (kind == 'u') != (c <= 0xFFFF) || c > 0x10FFFF ||
          (c >= 0xD800 && c <= 0xDFFF) || printable(c)) {
        fault("\\u or \\U escape for a character that needs another form");
      }
      appendScalar(decoded, c);
    } else {
      fault("unknown escape");
    }
  }
  if (decoded != input) fault("quoted form does not decode to the input");
}

bool standardAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

void checkBase64(std::string_view input) {
  const std::string standard = vesk::encodeBase64(vesk::asBytes(input));
  if (standard.size() != vesk::base64Length(input.size())) fault("base64 of the wrong length");
  const auto back = vesk::decodeBase64(standard);
  if (!back || *back != input) fault("base64 does not round-trip");
  const std::string url = vesk::encodeBase64Url(vesk::asBytes(input));
  const auto urlBack = vesk::decodeBase64Url(url);
  if (!urlBack || *urlBack != input) fault("base64url does not round-trip");
  if (url.find_first_of("+/=") != std::string::npos) fault("base64url holds + / or =");

  // The input read as base64: a multiple of four, the alphabet, at most two
  // "=" at the very end, and the bits that the padding leaves over all zero.
  std::size_t pad = 0;
  while (pad < 2 && pad < input.size() && input[input.size() - 1 - pad] == '=') ++pad;
  bool wellFormed = input.size() % 4 == 0;
  for (std::size_t i = 0; i + pad < input.size(); ++i) wellFormed = wellFormed && standardAlphabet(input[i]);
  if (wellFormed && pad > 0) {
    constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t value = kAlphabet.find(input[input.size() - 1 - pad]);
    wellFormed = value % (pad == 1 ? 4 : 16) == 0;
  }
  const auto decoded = vesk::decodeBase64(input);
  if (decoded.has_value() != wellFormed) fault("base64 decoder disagrees on what is well formed");
  if (decoded && decoded->size() != input.size() / 4 * 3 - pad) fault("base64 decodes to the wrong size");
  // Strictness leaves one text per byte string: what decodes encodes back.
  if (decoded && vesk::encodeBase64(vesk::asBytes(*decoded)) != input) fault("base64 text is not the only one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkQuoted(input);
  const std::string_view trimmed = vesk::trimSpace(input);
  const std::string_view want = vesk::fuzz::trimmed(input);
  if (trimmed != want || (!want.empty() && trimmed.data() != want.data())) {
    fault("trimming disagrees with the model");
  }
  checkBase64(input);
  return 0;
}
