// The recipient's side: the key fragment read back, the wrapped key unsealed
// with the passphrase, and the payload read back in the shapes that the
// sender's side writes (format.hpp holds them for both).
#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "common/base64_decoder.hpp"
#include "common/json_reader.hpp"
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

// Takes one string value and writes its decoded contents to `out`; any
// other value stops the reader.
class StringInto final : public JsonHandler {
 public:
  explicit StringInto(std::uint8_t* out) : out_(out) {}

  bool objectStart() override { return false; }
  bool objectEnd() override { return false; }
  bool arrayStart() override { return false; }
  bool arrayEnd() override { return false; }
  bool key(std::string_view, bool) override { return false; }
  bool stringStart() override { return true; }
  bool stringPiece(std::string_view piece) override {
    // The piece may lie in the same buffer, ahead of `out`: decoded text is
    // never longer than the text it came from.
    std::memmove(out_ + written_, piece.data(), piece.size());
    written_ += piece.size();
    return true;
  }
  bool stringEnd() override { return true; }
  bool number(std::string_view, bool) override { return false; }
  bool boolean(bool) override { return false; }
  bool null() override { return false; }

  std::size_t written() const { return written_; }

 private:
  std::uint8_t* out_;
  std::size_t written_ = 0;
};

// Decodes the JSON string that fills bytes[begin, end) exactly, quotation
// marks included, and writes its UTF-8 to `out` (which may be the same
// buffer at or before begin). Returns the decoded length, or nullopt when
// the range is not exactly one string of well-formed UTF-8 with no raw
// control character and no lone surrogate. A range that opens and closes
// with a quotation mark and reads as one value is one string: white space
// after the string cannot end in a quotation mark.
std::optional<std::size_t> decodeJsonString(std::span<std::uint8_t> bytes, std::size_t begin,
                                            std::size_t end, std::uint8_t* out) {
  if (end - begin < 2 || bytes[begin] != '"' || bytes[end - 1] != '"') return std::nullopt;
  StringInto into(out);
  const JsonRules rules{.maxDepth = 1, .passStrayBytes = false, .secretStrings = true};
  if (readJson(asText(bytes.subspan(begin, end - begin)), into, rules) != JsonReader::Status::done) {
    return std::nullopt;
  }
  return into.written();
}

// Decodes the strict standard base64 in bytes[begin, end) over the front of
// the buffer, each group written behind the characters still to be read.
// Returns the decoded size, or nullopt when the text is not canonical base64.
std::optional<std::size_t> decodeBase64InPlace(std::span<std::uint8_t> bytes, std::size_t begin,
                                               std::size_t end) {
  Base64Decoder decoder;
  const auto size = decoder.update(asText(bytes.subspan(begin, end - begin)), bytes.data());
  if (!size || !decoder.finish(bytes.data() + *size)) return std::nullopt;
  return size;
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
  auto contentKey = gcmUnseal(wrappingKey->bytes(), fragment.wrappedKey.bytes());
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
