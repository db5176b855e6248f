// The recipient's side: the key fragment read back, the wrapped key opened
// with the passphrase, and the payload read back in the shapes that the
// sender's side writes (format.hpp holds them for both).
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "common/text.hpp"
#include "sealing/format.hpp"
#include "sealing/messages.hpp"
#include "sealing/sealing.hpp"

namespace vesk {
namespace {

using format::kFieldSeparator;

std::unexpected<Failure> damagedLink(std::string message) {
  return fail(FailureKind::damagedLink, std::move(message));
}

// The bytes of one field of exactly `length` characters, which must decode
// to `size` bytes. Strict decoding makes every field canonical: one text for
// each key, so a link cannot be altered in its spare bits.
std::optional<SecretBuffer> decodeField(std::string_view text, std::size_t length,
                                        std::size_t size) {
  if (text.size() != length) return std::nullopt;
  std::optional<SecretBuffer> decoded = decodeSecretBase64Url(text);
  if (decoded && decoded->size() != size) decoded.reset();
  return decoded;
}

// ---- The payload ----

// Four hexadecimal digits at `at`, or nullopt.
std::optional<char32_t> hex4(std::span<const std::uint8_t> bytes, std::size_t at) {
  if (bytes.size() - at < 4) return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    const int digit = hexDigitValue(static_cast<char>(bytes[at + i]));
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<char32_t>(digit);
  }
  return value;
}

// Decodes the JSON string that fills bytes[begin, end) exactly, quotation
// marks included, and writes its UTF-8 to `out` (which may be the same
// buffer at or before begin: the decoded text is never longer). Returns the
// decoded length, or nullopt when the range is not exactly one string of
// well-formed UTF-8 with no raw control character and no lone surrogate.
std::optional<std::size_t> decodeJsonString(std::span<std::uint8_t> bytes, std::size_t begin,
                                            std::size_t end, std::uint8_t* out) {
  if (end - begin < 2 || bytes[begin] != '"' || bytes[end - 1] != '"') return std::nullopt;
  const std::span<const std::uint8_t> in = bytes.first(end - 1);
  std::size_t pos = begin + 1;
  std::size_t written = 0;
  const auto put = [&](std::uint8_t byte) { out[written++] = byte; };
  while (pos < in.size()) {
    const std::uint8_t byte = in[pos];
    if (byte == '"' || byte < 0x20) return std::nullopt;
    if (byte >= 0x80) {
      const auto code = decodeUtf8(asText(in), pos);
      if (!code) return std::nullopt;
      for (std::size_t i = 0; i < code->length; ++i) put(in[pos + i]);
      pos += code->length;
      continue;
    }
    if (byte != '\\') {
      put(byte);
      ++pos;
      continue;
    }
    if (++pos >= in.size()) return std::nullopt;
    const std::uint8_t kind = in[pos++];
    switch (kind) {
      case '"': case '\\': case '/': put(kind); continue;
      case 'b': put('\b'); continue;
      case 'f': put('\f'); continue;
      case 'n': put('\n'); continue;
      case 'r': put('\r'); continue;
      case 't': put('\t'); continue;
      case 'u': break;
      default: return std::nullopt;
    }
    const auto unit = hex4(in, pos);
    if (!unit) return std::nullopt;
    pos += 4;
    char32_t value = *unit;
    if (value >= 0xdc00 && value <= 0xdfff) return std::nullopt;
    if (value >= 0xd800 && value <= 0xdbff) {
      // A high surrogate counts only with a low one escaped right after it.
      if (in.size() - pos < 2 || in[pos] != '\\' || in[pos + 1] != 'u') return std::nullopt;
      const auto low = hex4(in, pos + 2);
      if (!low || *low < 0xdc00 || *low > 0xdfff) return std::nullopt;
      pos += 6;
      value = 0x10000 + ((value - 0xd800) << 10) + (*low - 0xdc00);
    }
    // Written straight to `out`, behind what is still to be read: an
    // escape is six bytes or twelve, its UTF-8 at most four.
    char encoded[4];
    const std::size_t length = encodeUtf8(value, encoded);
    for (std::size_t i = 0; i < length; ++i) put(static_cast<std::uint8_t>(encoded[i]));
    wipeBytes({reinterpret_cast<std::uint8_t*>(encoded), length});
  }
  return written;
}

// The value of a character of standard base64, or -1 ("=" included).
constexpr std::int32_t base64Value(std::uint8_t c) {
  const std::uint8_t value = kBase64Values[c];
  return value < 64 ? static_cast<std::int32_t>(value) : -1;
}

// The twelve bits of every pair of base64 characters, -1 when either is
// outside the alphabet: half the look-ups of one character at a time.
const std::array<std::int16_t, 65536>& base64Pairs() {
  static const auto table = [] {
    std::array<std::int16_t, 65536> pairs{};
    for (std::size_t first = 0; first < 256; ++first) {
      for (std::size_t second = 0; second < 256; ++second) {
        const std::int32_t a = base64Value(static_cast<std::uint8_t>(first));
        const std::int32_t b = base64Value(static_cast<std::uint8_t>(second));
        pairs[first << 8 | second] = static_cast<std::int16_t>(a < 0 || b < 0 ? -1 : a << 6 | b);
      }
    }
    return pairs;
  }();
  return table;
}

// Decodes the strict standard base64 in bytes[begin, end) over the front of
// the buffer, four characters to three bytes, each group written behind the
// characters still to be read. Returns the decoded size, or nullopt when
// the text is not canonical base64 (a length that is not a multiple of 4,
// a character outside the alphabet, padding anywhere but at the end, spare
// bits that are not zero). A file's body can be hundreds of MiB: the groups
// before the last are decoded without a branch, and a bad character is
// noticed once at the end.
std::optional<std::size_t> decodeBase64InPlace(std::span<std::uint8_t> bytes, std::size_t begin,
                                               std::size_t end) {
  const std::size_t length = end - begin;
  if (length % 4 != 0) return std::nullopt;
  if (length == 0) return 0;
  // A character's value, -1 outside the alphabet; its six bits.
  const auto value = [](std::uint8_t c) { return base64Value(c); };
  const auto bits = [](std::int32_t v) { return static_cast<std::uint32_t>(v) & 0x3f; };
  const std::array<std::int16_t, 65536>& pairs = base64Pairs();
  std::uint8_t* data = bytes.data();
  const std::size_t last = end - 4;
  std::int32_t bad = 0;
  std::size_t out = 0;
  for (std::size_t i = begin; i < last; i += 4) {
    const std::int32_t high = pairs[static_cast<std::size_t>(data[i]) << 8 | data[i + 1]];
    const std::int32_t low = pairs[static_cast<std::size_t>(data[i + 2]) << 8 | data[i + 3]];
    bad |= high | low;
    const std::uint32_t group = (static_cast<std::uint32_t>(high) & 0xfff) << 12 |
                                (static_cast<std::uint32_t>(low) & 0xfff);
    data[out] = static_cast<std::uint8_t>(group >> 16);
    data[out + 1] = static_cast<std::uint8_t>(group >> 8);
    data[out + 2] = static_cast<std::uint8_t>(group);
    out += 3;
  }
  // The last group may end in one or two "=", which stand for no bits.
  const std::size_t padding = data[end - 1] == '=' ? (data[end - 2] == '=' ? 2 : 1) : 0;
  const std::int32_t a = value(data[last]), b = value(data[last + 1]);
  const std::int32_t c = padding == 2 ? 0 : value(data[last + 2]);
  const std::int32_t d = padding > 0 ? 0 : value(data[last + 3]);
  bad |= a | b | c | d;
  if (bad < 0) return std::nullopt;
  const std::uint32_t group = bits(a) << 18 | bits(b) << 12 | bits(c) << 6 | bits(d);
  if ((padding == 2 && (group & 0xffff) != 0) || (padding == 1 && (group & 0xff) != 0)) {
    return std::nullopt;
  }
  data[out++] = static_cast<std::uint8_t>(group >> 16);
  if (padding < 2) data[out++] = static_cast<std::uint8_t>(group >> 8);
  if (padding < 1) data[out++] = static_cast<std::uint8_t>(group);
  return out;
}

bool bytesAt(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view pattern) {
  return at <= bytes.size() && bytes.size() - at >= pattern.size() &&
         std::memcmp(bytes.data() + at, pattern.data(), pattern.size()) == 0;
}

std::unexpected<Failure> unreadable() {
  return fail(FailureKind::unreadableSecret, std::string(messages::kUnreadablePayload));
}

}  // namespace

Result<KeyFragment> parseKeyFragment(std::string_view fragment) {
  if (fragment.empty()) return damagedLink(std::string(messages::kNoFragment));
  // Each form has its fixed length: a key cut off or run on is told so by
  // how much, before its fields are looked at.
  const bool plain = fragment.starts_with(format::kPlainTag);
  if (plain || fragment.starts_with(format::kPassphraseTag)) {
    const std::size_t whole = plain ? format::kPlainFragmentSize : format::kPassphraseFragmentSize;
    if (fragment.size() < whole) return damagedLink(messages::keyCutShort(fragment.size(), whole));
    if (fragment.size() > whole) return damagedLink(messages::extraAfterKey(fragment.size(), whole));
  }
  KeyFragment key;
  if (plain) {
    auto contentKey = decodeField(fragment.substr(format::kPlainTag.size()), format::kKeyField, kKeySize);
    if (!contentKey) return damagedLink(messages::badFragmentField("content key", format::kKeyField));
    key.contentKey = std::move(*contentKey);
    return key;
  }
  if (!fragment.starts_with(format::kPassphraseTag)) {
    return damagedLink(std::string(messages::kUnknownFragmentForm));
  }
  std::string_view rest = fragment.substr(format::kPassphraseTag.size());
  const std::size_t first = rest.find(kFieldSeparator);
  const std::size_t second =
      first == std::string_view::npos ? first : rest.find(kFieldSeparator, first + 1);
  if (second == std::string_view::npos ||
      rest.find(kFieldSeparator, second + 1) != std::string_view::npos) {
    return damagedLink(std::string(messages::kUnknownFragmentForm));
  }
  auto salt = decodeField(rest.substr(0, first), format::kSaltField, kSaltSize);
  if (!salt) return damagedLink(messages::badFragmentField("salt", format::kSaltField));
  auto nonce = decodeField(rest.substr(first + 1, second - first - 1), format::kWrapNonceField,
                           kNonceSize);
  if (!nonce) return damagedLink(messages::badFragmentField("nonce", format::kWrapNonceField));
  auto sealedKey = decodeField(rest.substr(second + 1), format::kSealedKeyField,
                               kWrappedKeySize - kNonceSize);
  if (!sealedKey) {
    return damagedLink(messages::badFragmentField("wrapped key", format::kSealedKeyField));
  }
  key.salt = std::move(*salt);
  key.wrappedKey.reserve(kWrappedKeySize);
  key.wrappedKey.append(nonce->bytes());
  key.wrappedKey.append(sealedKey->bytes());
  return key;
}

Result<SecretBuffer> unwrapContentKey(const KeyFragment& fragment, std::string_view passphrase,
                                      unsigned iterations) {
  // The same derivation as the sealing side: the passphrase's bytes exactly
  // as given, this link's salt, and the cost that every guess must pay.
  auto wrappingKey = pbkdf2Sha256(asBytes(passphrase), fragment.salt.bytes(), iterations, kKeySize);
  if (!wrappingKey) return std::unexpected(std::move(wrappingKey.error()));
  auto contentKey = gcmOpen(wrappingKey->bytes(), fragment.wrappedKey.bytes());
  if (!contentKey) {
    if (contentKey.error().kind != FailureKind::damagedSecret) {
      return std::unexpected(std::move(contentKey.error()));
    }
    return fail(FailureKind::wrongPassphrase, std::string(messages::kWrongPassphrase));
  }
  return contentKey;
}

Result<SecretContent> readPayload(std::span<std::uint8_t> payload) {
  using format::kFileMiddle;
  using format::kHead;
  using format::kTextTail;
  if (!bytesAt(payload, 0, kHead)) return unreadable();
  const std::size_t bodyStart = kHead.size();
  const std::size_t size = payload.size();
  // No file payload ends like a text one: a name's own quotation marks are
  // escaped, while the text tail holds bare ones.
  if (size >= bodyStart + kTextTail.size() && bytesAt(payload, size - kTextTail.size(), kTextTail)) {
    const auto length =
        decodeJsonString(payload, bodyStart - 1, size - kTextTail.size() + 1, payload.data());
    if (!length) return unreadable();
    return SecretContent{SecretContent::Kind::text, payload.first(*length), {}};
  }
  // Base64 holds no quotation mark, so the first one ends the body.
  const void* quote = std::memchr(payload.data() + bodyStart, '"', size - bodyStart);
  const std::size_t bodyEnd =
      quote == nullptr ? size : static_cast<std::size_t>(static_cast<const std::uint8_t*>(quote) - payload.data());
  if (!bytesAt(payload, bodyEnd, kFileMiddle) || payload[size - 1] != '}') return unreadable();
  const std::size_t nameStart = bodyEnd + kFileMiddle.size() - 1;
  if (nameStart + 2 >= size) return unreadable();
  // The name lies behind the body: it is read before the body is decoded
  // over the front of the buffer.
  std::string name(size - 1 - nameStart, '\0');
  const auto nameLength = decodeJsonString(payload, nameStart, size - 1,
                                           reinterpret_cast<std::uint8_t*>(name.data()));
  if (!nameLength) return unreadable();
  name.resize(*nameLength);
  const auto bodyLength = decodeBase64InPlace(payload, bodyStart, bodyEnd);
  if (!bodyLength) return unreadable();
  return SecretContent{SecretContent::Kind::file, payload.first(*bodyLength), std::move(name)};
}

}  // namespace vesk
