#include <array>

#include "common/system.hpp"
#include "common/text.hpp"
#include "sealing/format.hpp"
#include "sealing/gcm.hpp"
#include "sealing/sealing.hpp"

namespace vesk {
namespace {

using format::kPassphraseFragmentSize;
using format::kPassphraseTag;
using format::kPlainFragmentSize;
using format::kPlainTag;

Result<SecretBuffer> wrappedFragment(const SecretBuffer& contentKey, std::string_view passphrase,
                                     const RandomSource& random, unsigned iterations) {
  std::array<std::uint8_t, kSaltSize> salt{};
  if (auto drawn = random(salt); !drawn) return std::unexpected(std::move(drawn.error()));
  // The passphrase is taken byte for byte as given. The iteration count
  // sets what each guess at it costs, here and in every recipient's viewer.
  auto wrappingKey = pbkdf2Sha256(asBytes(passphrase), salt, iterations, kKeySize);
  if (!wrappingKey) return std::unexpected(std::move(wrappingKey.error()));
  auto wrapped = gcmSeal(wrappingKey->bytes(), contentKey.bytes(), random);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  const std::span<const std::uint8_t> wrappedBytes = wrapped->bytes();

  SecretBuffer fragment;
  fragment.reserve(kPassphraseFragmentSize);
  fragment.append(kPassphraseTag);
  appendBase64Url(salt, fragment);
  fragment.push_back(format::kFieldSeparator);
  appendBase64Url(wrappedBytes.first(kNonceSize), fragment);
  fragment.push_back(format::kFieldSeparator);
  appendBase64Url(wrappedBytes.subspan(kNonceSize, kWrappedKeySize - kNonceSize), fragment);
  return fragment;
}

}  // namespace

RandomSource systemRandom() {
  return [](std::span<std::uint8_t> out) { return fillRandom(out); };
}

Result<Sealed> sealPayload(Payload payload, std::string_view passphrase,
                           const RandomSource& random, unsigned iterations) {
  // On every way out the buffer wipes what it holds, plaintext or not.
  SecretBuffer buffer = std::move(payload).releaseForSealing();
  // A payload with no text still seals, to the nonce and the tag alone.
  if (buffer.empty()) buffer.resize(kNonceSize + kTagSize);

  SecretBuffer contentKey(kKeySize);
  if (auto drawn = random(contentKey.bytes()); !drawn) {
    return std::unexpected(std::move(drawn.error()));
  }
  if (auto sealedInPlace = gcm::sealInPlace(contentKey.bytes(), buffer.bytes(), random);
      !sealedInPlace) {
    return std::unexpected(std::move(sealedInPlace.error()));
  }

  Sealed sealed;
  sealed.blob = std::move(buffer);
  if (passphrase.empty()) {
    sealed.fragment.reserve(kPlainFragmentSize);
    sealed.fragment.append(kPlainTag);
    appendBase64Url(contentKey.bytes(), sealed.fragment);
    return sealed;
  }
  auto fragment = wrappedFragment(contentKey, passphrase, random, iterations);
  if (!fragment) return std::unexpected(std::move(fragment.error()));
  sealed.fragment = std::move(*fragment);
  return sealed;
}

}  // namespace vesk
