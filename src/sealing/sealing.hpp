// Client-side sealing: the secret payload, AES-256-GCM sealing under a fresh
// content key, passphrase wrapping of that key, and the key fragment that
// carries it in the share link. Nothing here reads options, prints or talks
// to the network.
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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/failure.hpp"
#include "common/secret_bytes.hpp"

namespace vesk {

// Fills the span with cryptographically secure random bytes, or fails with a
// Failure of kind randomSource. Tests hand in their own source; the program
// uses systemRandom().
using RandomSource = std::function<Result<void>(std::span<std::uint8_t>)>;

// The operating system's generator: getrandom, or /dev/urandom where the
// call does not exist.
RandomSource systemRandom();

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr unsigned kPassphraseIterations = 600000;

// The JSON text of a secret payload, held in a buffer laid out so that it can
// be sealed in place: kNonceSize bytes of room before the text and kTagSize
// after it. Move-only; the text is wiped when a payload dies unsealed.
class Payload {
 public:
  Payload() = default;
  // A payload whose text is `size` bytes, to be filled through text().
  explicit Payload(std::size_t size) : buffer_(kNonceSize + size + kTagSize) {}
  ~Payload() { wipeBytes(buffer_); }
  Payload(Payload&& other) noexcept : buffer_(std::exchange(other.buffer_, {})) {}
  Payload& operator=(Payload&& other) noexcept {
    wipeBytes(buffer_);
    buffer_ = std::exchange(other.buffer_, {});
    return *this;
  }
  Payload(const Payload&) = delete;
  Payload& operator=(const Payload&) = delete;

  std::span<std::uint8_t> text() {
    return buffer_.empty() ? std::span<std::uint8_t>{}
                           : std::span(buffer_).subspan(kNonceSize, buffer_.size() - kOverhead);
  }
  std::span<const std::uint8_t> text() const {
    return buffer_.empty() ? std::span<const std::uint8_t>{}
                           : std::span(buffer_).subspan(kNonceSize, buffer_.size() - kOverhead);
  }

  // Hands the whole buffer, room included, to the step that seals it in
  // place; that step owns the wiping of the plaintext from then on.
  std::vector<std::uint8_t> releaseForSealing() && { return std::exchange(buffer_, {}); }

 private:
  static constexpr std::size_t kOverhead = kNonceSize + kTagSize;
  std::vector<std::uint8_t> buffer_;
};

// Reads the secret (the file at `filePath`, or the stream `stdinFd` to its end
// when the path is empty) and builds the payload's JSON text. Failures:
// "open PATH: REASON", "read PATH: REASON", "read /dev/stdin: REASON",
// "nothing on stdin (use --file, or pipe the secret in)", and, for a stream
// that is not well-formed UTF-8, "standard input is not UTF-8 text; to share
// its bytes exactly, use -file /dev/stdin". A file's bytes are taken as they
// are; stray bytes in its name become U+FFFD.
Result<Payload> buildPayload(std::string_view filePath, int stdinFd = 0);

// nonce || ciphertext || tag. The ciphertext is public, so this is an
// ordinary vector.
using SealedBlob = std::vector<std::uint8_t>;

// Seals `plaintext` with AES-GCM under `key` (16, 24 or 32 bytes) and a fresh
// 12-byte nonce drawn from `random`; no additional authenticated data.
// Fails with the cryptographic library's message, or the random failure.
Result<SealedBlob> gcmSeal(std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> plaintext, const RandomSource& random);

// PBKDF2 with HMAC-SHA-256.
Result<SecretBytes> pbkdf2Sha256(std::span<const std::uint8_t> password,
                                 std::span<const std::uint8_t> salt, unsigned iterations,
                                 std::size_t keyLength);

struct Sealed {
  SealedBlob blob;
  std::string fragment;  // "k1.…" or "p1.….….…": the key, never to be logged
  Sealed() = default;
  Sealed(Sealed&&) = default;
  Sealed& operator=(Sealed&&) = default;
  ~Sealed() { wipeString(fragment); }
};

// Draws the content key, seals the payload under it (in place: the payload is
// consumed and its plaintext is gone afterwards) and forms the key fragment,
// wrapping the key under a PBKDF2-derived key when `passphrase` is not empty.
// `iterations` is a seam for tests; the program always uses the default.
Result<Sealed> sealPayload(Payload payload, std::string_view passphrase,
                           const RandomSource& random,
                           unsigned iterations = kPassphraseIterations);

}  // namespace vesk
