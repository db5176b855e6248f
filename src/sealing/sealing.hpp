// Sealing and unsealing of secrets, both directions of one format. The
// sender's side: the secret payload, AES-256-GCM sealing under a fresh
// content key, passphrase wrapping of that key, and the key fragment that
// carries it in the share link. The recipient's side: the key fragment
// parsed, a wrapped key unwrapped with the passphrase, the sealed blob
// unsealed and the payload read back as a text or a named file. Nothing here
// reads options, prints or talks to the network.
//
// Two rules about bytes that are not UTF-8 look inconsistent but are meant:
// standard input holding such a byte is refused (it would reach the
// recipient as U+FFFD), while a stray byte in a file's name is written as
// U+FFFD and the file's own bytes travel untouched in base64. A secret must
// arrive exactly or not at all; a name only labels it. Pinned by
// TextPayload.RefusesInputThatIsNotUtf8, FilePayload.WritesNameAndBase64Body
// and FilePayload.DevStdinCarriesMalformedTextExactly (sealing_tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/failure.hpp"
#include "common/sealed_blob.hpp"
#include "common/secret_buffer.hpp"

namespace vesk {

// Fills the span with cryptographically secure random bytes, or fails with a
// Failure of kind randomSource. Tests hand in their own source; the program
// uses systemRandom().
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

// The operating system's generator: getrandom, or /dev/urandom where the
// call does not exist.
RandomSource systemRandom();

// kNonceSize and kTagSize come with the blob's layout (common/sealed_blob.hpp).
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr unsigned kPassphraseIterations = 600000;

// The JSON text of a secret payload, held in a buffer laid out so that it can
// be sealed in place: kNonceSize bytes of room before the text and kTagSize
// after it. Move-only, as its buffer.
class Payload {
 public:
  Payload() = default;
  // A payload whose text is `size` bytes, to be filled through text().
  explicit Payload(std::size_t size) : buffer_(kNonceSize + size + kTagSize) {}
  // A payload in a buffer already laid out: the room, the text, the room.
  explicit Payload(SecretBuffer laidOut) : buffer_(std::move(laidOut)) {}

  std::span<std::uint8_t> text() {
    return buffer_.empty() ? std::span<std::uint8_t>{}
                           : buffer_.bytes().subspan(kNonceSize, buffer_.size() - kOverhead);
  }
  std::span<const std::uint8_t> text() const {
    return buffer_.empty() ? std::span<const std::uint8_t>{}
                           : buffer_.bytes().subspan(kNonceSize, buffer_.size() - kOverhead);
  }

  // Hands the whole buffer, room included, to the step that seals it in
  // place.
  SecretBuffer releaseForSealing() && { return std::move(buffer_); }

  static constexpr std::size_t kOverhead = kNonceSize + kTagSize;

 private:
  SecretBuffer buffer_;
};

// Reads the secret (the file at `filePath`, or the stream `stdinFd` to its end
// when the path is empty) and builds the payload's JSON text. Failures:
// "open PATH: REASON", "read PATH: REASON", "read /dev/stdin: REASON",
// "nothing on stdin (use --file, or pipe the secret in)", and, for a stream
// that is not well-formed UTF-8, "standard input is not UTF-8 text; to share
// its bytes exactly, use -file /dev/stdin". A file's bytes are taken as they
// are; stray bytes in its name become U+FFFD.
Result<Payload> buildPayload(std::string_view filePath, int stdinFd = 0);

// nonce || ciphertext || tag. It is made where the plaintext stood, and a
// wrapped key is one too, so it stays in a secret buffer.
using SealedBlob = SecretBuffer;

// Seals `plaintext` with AES-GCM under `key` (16, 24 or 32 bytes) and a fresh
// 12-byte nonce drawn from `random`; no additional authenticated data.
// Fails with the cryptographic library's message, or the random failure.
Result<SealedBlob> gcmSeal(std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> plaintext, const RandomSource& random);

// PBKDF2 with HMAC-SHA-256.
Result<SecretBuffer> pbkdf2Sha256(std::span<const std::uint8_t> password,
                                 std::span<const std::uint8_t> salt, unsigned iterations,
                                 std::size_t keyLength);

struct Sealed {
  SealedBlob blob;
  SecretBuffer fragment;  // "k1.…" or "p1.….….…": the key, never to be logged
};

// Draws the content key, seals the payload under it (in place: the payload is
// consumed and its plaintext is gone afterwards) and forms the key fragment,
// wrapping the key under a PBKDF2-derived key when `passphrase` is not empty.
// `iterations` is a seam for tests; the program always uses the default.
Result<Sealed> sealPayload(Payload payload, std::string_view passphrase,
                           const RandomSource& random,
                           unsigned iterations = kPassphraseIterations);

// ---- Opening, on the recipient's side ----

// The content key sealed under the passphrase-derived key: its nonce, the
// encrypted key and the tag.
inline constexpr std::size_t kWrappedKeySize = kNonceSize + kKeySize + kTagSize;

// What a key fragment carries: the content key itself ("k1."), or the salt
// and the wrapped content key ("p1."), which need the passphrase. Move-only;
// everything in it is as secret as the link.
struct KeyFragment {
  SecretBuffer contentKey;  // "k1.": kKeySize bytes; empty for "p1."
  SecretBuffer salt;        // "p1.": kSaltSize bytes
  SecretBuffer wrappedKey;  // "p1.": kWrappedKeySize bytes

  bool needsPassphrase() const { return contentKey.empty(); }
};

// Reads a key fragment (the text after "#"): "k1." and 43 characters, or
// "p1." and fields of 22, 16 and 64 characters separated by "."; every field
// canonical unpadded base64url. Anything else fails with kind damagedLink and
// a message that says what is wrong but never quotes the fragment.
Result<KeyFragment> parseKeyFragment(std::string_view fragment);

// The content key of a "p1." fragment: the wrapping key derived from the
// passphrase's bytes as given (PBKDF2-HMAC-SHA-256, `iterations`), then the
// wrapped key unsealed under it. A tag that does not match fails with kind
// wrongPassphrase: the passphrase is wrong, or the link was altered.
// `iterations` is a seam for tests; links always use the default.
Result<SecretBuffer> unwrapContentKey(const KeyFragment& fragment, std::string_view passphrase,
                                     unsigned iterations = kPassphraseIterations);

// Unseals a sealed blob piece by piece as it arrives, where it stands: the
// bytes between the nonce and the tag are decrypted in place as they come,
// and the tag is checked at the end. Until finish() has succeeded, what
// update() decrypted is not authenticated and must not be used; after a
// failure the caller wipes it. Move-only.
class BlobUnsealer {
 public:
  // Starts with `key` (16, 24 or 32 bytes) and the blob's nonce.
  static Result<BlobUnsealer> start(std::span<const std::uint8_t> key,
                                    std::span<const std::uint8_t, kNonceSize> nonce);
  // Decrypts the next piece of the ciphertext in place.
  Result<void> update(std::span<std::uint8_t> ciphertext);
  // Checks the tag; kind damagedSecret when it does not match.
  Result<void> finish(std::span<const std::uint8_t, kTagSize> tag);

  BlobUnsealer(BlobUnsealer&&) noexcept;
  BlobUnsealer& operator=(BlobUnsealer&&) noexcept;
  BlobUnsealer(const BlobUnsealer&) = delete;
  BlobUnsealer& operator=(const BlobUnsealer&) = delete;
  ~BlobUnsealer();

 private:
  BlobUnsealer();
  struct State;
  std::unique_ptr<State> state_;
};

// Unseals the sealed blob where it stands: on success the plaintext is
// blob[kNonceSize, blob.size() - kTagSize) and the span returned views it.
// A blob shorter than a nonce and a tag, or one whose tag does not match
// under `key` (the secret or the key was altered), fails with kind
// damagedSecret, and the blob's bytes are then not to be used. `key` is 16,
// 24 or 32 bytes.
Result<std::span<std::uint8_t>> unsealInPlace(std::span<const std::uint8_t> key,
                                              std::span<std::uint8_t> blob);

// The same into a new buffer; the blob is left as it is.
Result<SecretBuffer> gcmUnseal(std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t> blob);

// The service hands each open its sealed blob wrapped under a key of that
// open's own (kKeySize bytes), which it releases only once the view is
// counted: AES-256-CTR from a counter block of 16 zero bytes, which is
// safe because the key serves one answer only. Unwraps `wrapped` where it
// stands into the sealed blob. The wrapping authenticates nothing: unsealing
// the blob afterwards does. Fails for a key of another length.
Result<void> unwrapServedBlob(std::span<const std::uint8_t> key, std::span<std::uint8_t> wrapped);

// A payload read back. `bytes` views the buffer given to readPayload: the
// text in UTF-8, or the file's bytes.
struct SecretContent {
  enum class Kind { text, file };
  Kind kind = Kind::text;
  std::span<std::uint8_t> bytes;
  std::string name;  // file only: its name, as the sender's program wrote it (UTF-8)
};

// Reads a payload in exactly the two shapes that buildPayload writes, and
// decodes it over the front of `payload` itself, so that a large file needs
// no second buffer: a text's JSON string (escapes resolved, surrogate pairs
// joined), a file's strict base64 body and its name. Anything else (other
// members, another order, white space, malformed UTF-8, a raw control
// character, a lone surrogate, base64 that is not canonical) fails with kind
// unreadableSecret. `payload` must outlive the result.
Result<SecretContent> readPayload(std::span<std::uint8_t> payload);

}  // namespace vesk
