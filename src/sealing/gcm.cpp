#include "sealing/gcm.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "common/system.hpp"
#include "sealing/messages.hpp"

namespace vesk {
namespace gcm {
namespace {

const EVP_CIPHER* cipherFor(std::size_t keyLength) {
  switch (keyLength) {
    case 16: return EVP_aes_128_gcm();
    case 24: return EVP_aes_192_gcm();
    case 32: return EVP_aes_256_gcm();
    default: return nullptr;
  }
}

// The library's own text for its latest error.
std::unexpected<Failure> libraryFailure() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return fail(std::string(reason != nullptr ? std::string_view(reason) : messages::kCipherFailed));
}

Result<void> checkSealable(std::size_t keyLength, std::size_t plaintextLength) {
  if (cipherFor(keyLength) == nullptr) return fail(messages::badKeyLength(keyLength));
  if (plaintextLength > kMaxPlaintext) return fail(messages::plaintextTooLong(plaintextLength));
  return {};
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>>;

// Runs `update` (EVP_EncryptUpdate or EVP_DecryptUpdate) over `length`
// bytes from `in` to `out`: the library counts lengths in int, so long texts
// go through in slices.
template <class Update>
bool inSlices(EVP_CIPHER_CTX* context, Update update, const std::uint8_t* in, std::size_t length,
              std::uint8_t* out) {
  constexpr std::size_t kSlice = std::size_t{1} << 30;
  for (std::size_t done = 0; done < length;) {
    const std::size_t slice = std::min(length - done, kSlice);
    int written = 0;
    if (update(context, out + done, &written, in + done, static_cast<int>(slice)) != 1) return false;
    done += slice;
  }
  return true;
}

// Seals `length` bytes at `in` to `out`: the nonce at out[0, 12), the
// ciphertext after it, then the tag. `in` is either out + kNonceSize (in
// place) or does not overlap `out`.
Result<void> seal(std::span<const std::uint8_t> key, const std::uint8_t* in, std::size_t length,
                  std::uint8_t* out, const RandomSource& random) {
  if (auto sealable = checkSealable(key.size(), length); !sealable) return sealable;
  ERR_clear_error();
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return libraryFailure();
  if (EVP_EncryptInit_ex(context.get(), cipherFor(key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize),
                          nullptr) != 1) {
    return libraryFailure();
  }
  std::uint8_t* nonce = out;
  // Security: GCM under one key falls apart if a nonce ever repeats (the key
  // stream repeats and the authentication key can be recovered). Every
  // sealing therefore draws its own 96-bit nonce from the system's generator;
  // nonces are never counted, derived or reused.
  if (auto drawn = random(std::span(nonce, kNonceSize)); !drawn) return drawn;
  if (EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce) != 1) {
    return libraryFailure();
  }
  std::uint8_t* ciphertext = out + kNonceSize;
  if (!inSlices(context.get(), EVP_EncryptUpdate, in, length, ciphertext)) return libraryFailure();
  std::uint8_t* tag = ciphertext + length;
  int written = 0;
  if (EVP_EncryptFinal_ex(context.get(), tag, &written) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) !=
          1) {
    return libraryFailure();
  }
  return {};
}

}  // namespace

Result<void> sealInPlace(std::span<const std::uint8_t> key, std::span<std::uint8_t> buffer,
                         const RandomSource& random) {
  constexpr std::size_t kRoom = kNonceSize + kTagSize;
  if (buffer.size() < kRoom) return fail(std::string(messages::kNoRoomToSeal));
  const std::size_t length = buffer.size() - kRoom;
  return seal(key, buffer.data() + kNonceSize, length, buffer.data(), random);
}

}  // namespace gcm

struct BlobUnsealer::State {
  gcm::CipherContext context;
};

BlobUnsealer::BlobUnsealer() = default;
BlobUnsealer::~BlobUnsealer() = default;
BlobUnsealer::BlobUnsealer(BlobUnsealer&&) noexcept = default;
BlobUnsealer& BlobUnsealer::operator=(BlobUnsealer&&) noexcept = default;

Result<BlobUnsealer> BlobUnsealer::start(std::span<const std::uint8_t> key,
                                         std::span<const std::uint8_t, kNonceSize> nonce) {
  if (gcm::cipherFor(key.size()) == nullptr) return fail(messages::badKeyLength(key.size()));
  ERR_clear_error();
  BlobUnsealer unsealer;
  unsealer.state_ = std::make_unique<State>(State{gcm::CipherContext(EVP_CIPHER_CTX_new())});
  EVP_CIPHER_CTX* context = unsealer.state_->context.get();
  if (context == nullptr ||
      EVP_DecryptInit_ex(context, gcm::cipherFor(key.size()), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) !=
          1 ||
      EVP_DecryptInit_ex(context, nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return gcm::libraryFailure();
  }
  return unsealer;
}

Result<void> BlobUnsealer::update(std::span<std::uint8_t> ciphertext) {
  if (!gcm::inSlices(state_->context.get(), EVP_DecryptUpdate, ciphertext.data(), ciphertext.size(),
                     ciphertext.data())) {
    return gcm::libraryFailure();
  }
  return {};
}

Result<void> BlobUnsealer::finish(std::span<const std::uint8_t, kTagSize> tag) {
  // The library takes the tag through a non-const pointer, but only reads it.
  std::array<std::uint8_t, kTagSize> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  std::uint8_t none[kTagSize];
  int written = 0;
  EVP_CIPHER_CTX* context = state_->context.get();
  // Security: what was decrypted counts for nothing until the tag has
  // matched; callers never use the bytes of a failed opening.
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          expected.data()) != 1 ||
      EVP_DecryptFinal_ex(context, none, &written) != 1) {
    ERR_clear_error();
    return fail(FailureKind::damagedSecret, std::string(messages::kSecretAltered));
  }
  return {};
}

Result<std::span<std::uint8_t>> unsealInPlace(std::span<const std::uint8_t> key,
                                              std::span<std::uint8_t> blob) {
  if (blob.size() < kSealedOverhead) {
    return fail(FailureKind::damagedSecret, messages::secretTooShort(blob.size()));
  }
  const std::span<std::uint8_t> text = blob.subspan(kNonceSize, blob.size() - kSealedOverhead);
  auto unsealer = BlobUnsealer::start(key, blob.first<kNonceSize>());
  if (!unsealer) return std::unexpected(std::move(unsealer.error()));
  Result<void> unsealed = unsealer->update(text);
  if (unsealed) unsealed = unsealer->finish(blob.last<kTagSize>());
  if (!unsealed) {
    // What the failed unsealing wrote is neither the ciphertext nor a
    // plaintext to trust; it is wiped so that no half-unsealed bytes linger.
    wipeBytes(text);
    return std::unexpected(std::move(unsealed.error()));
  }
  return text;
}

Result<SecretBuffer> gcmUnseal(std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t> blob) {
  SecretBuffer opened(blob);
  auto text = unsealInPlace(key, opened.bytes());
  if (!text) return std::unexpected(std::move(text.error()));
  // The plaintext moves to the front; shrinking wipes the tag behind it.
  std::memmove(opened.data(), text->data(), text->size());
  opened.resize(text->size());
  return opened;
}

Result<void> unwrapServedBlob(std::span<const std::uint8_t> key, std::span<std::uint8_t> wrapped) {
  if (key.size() != kKeySize) return fail(messages::badWrapKeyLength(key.size()));
  ERR_clear_error();
  const gcm::CipherContext context(EVP_CIPHER_CTX_new());
  // Security: a zero counter block is sound only because the service draws
  // a fresh key for every answer it wraps; the key stream never repeats.
  const std::array<std::uint8_t, 16> counter{};
  if (!context ||
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, key.data(), counter.data()) != 1 ||
      !gcm::inSlices(context.get(), EVP_DecryptUpdate, wrapped.data(), wrapped.size(),
                     wrapped.data())) {
    return gcm::libraryFailure();
  }
  return {};
}

Result<SealedBlob> gcmSeal(std::span<const std::uint8_t> key,
                           std::span<const std::uint8_t> plaintext, const RandomSource& random) {
  if (auto sealable = gcm::checkSealable(key.size(), plaintext.size()); !sealable) {
    return std::unexpected(std::move(sealable.error()));
  }
  SealedBlob blob;
  try {
    blob.resize(kNonceSize + plaintext.size() + kTagSize);
  } catch (const std::bad_alloc&) {
    return fail(messages::cannotAllocate());
  }
  if (auto sealed = gcm::seal(key, plaintext.data(), plaintext.size(), blob.data(), random);
      !sealed) {
    return std::unexpected(std::move(sealed.error()));
  }
  return blob;
}

}  // namespace vesk
