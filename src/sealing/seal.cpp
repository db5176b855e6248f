#include <array>
#include <string>
#include <vector>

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

// Appends the unpadded base64url of `bytes` and wipes the temporary text,
// which may hold a key.
void appendBase64Url(std::string& fragment, std::span<const std::uint8_t> bytes) {
  std::string field = encodeBase64Url(bytes);
  fragment += field;
  wipeString(field);
}

// Wipes the plaintext of a payload unless it has been sealed.
class WipeUnlessSealed {
 public:
  explicit WipeUnlessSealed(std::vector<std::uint8_t>& buffer) : buffer_(buffer) {}
  ~WipeUnlessSealed() {
    if (!sealed_) wipeBytes(buffer_);
  }
  WipeUnlessSealed(const WipeUnlessSealed&) = delete;
  WipeUnlessSealed& operator=(const WipeUnlessSealed&) = delete;
  void sealed() { sealed_ = true; }

 private:
  std::vector<std::uint8_t>& buffer_;
  bool sealed_ = false;
};

Result<std::string> wrappedFragment(const SecretBytes& contentKey, std::string_view passphrase,
                                    const RandomSource& random, unsigned iterations) {
  std::array<std::uint8_t, kSaltSize> salt{};
  if (auto drawn = random(salt); !drawn) return std::unexpected(std::move(drawn.error()));
  // The passphrase is taken byte for byte as given. The iteration count
  // sets what each guess at it costs, here and in every recipient's viewer.
  auto wrappingKey = pbkdf2Sha256(asBytes(passphrase), salt, iterations, kKeySize);
  if (!wrappingKey) return std::unexpected(std::move(wrappingKey.error()));
  auto wrapped = gcmSeal(wrappingKey->span(), contentKey.span(), random);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  const std::span<const std::uint8_t> wrappedBytes(*wrapped);

  std::string fragment;
  fragment.reserve(kPassphraseFragmentSize);
  fragment += kPassphraseTag;
  appendBase64Url(fragment, salt);
  fragment += format::kFieldSeparator;
  appendBase64Url(fragment, wrappedBytes.first(kNonceSize));
  fragment += format::kFieldSeparator;
  appendBase64Url(fragment, wrappedBytes.subspan(kNonceSize, kWrappedKeySize - kNonceSize));
  // The wrapped key is as secret as the fragment that now carries it.
  wipeBytes(*wrapped);
  return fragment;
}

}  // namespace

RandomSource systemRandom() {
  return [](std::span<std::uint8_t> out) { return fillRandom(out); };
}

Result<Sealed> sealPayload(Payload payload, std::string_view passphrase,
                           const RandomSource& random, unsigned iterations) {
  std::vector<std::uint8_t> buffer = std::move(payload).releaseForSealing();
  WipeUnlessSealed plaintextGuard(buffer);
  // A payload with no text still seals, to the nonce and the tag alone.
  if (buffer.empty()) buffer.resize(kNonceSize + kTagSize);

  SecretBytes contentKey(kKeySize);
  if (auto drawn = random(contentKey.span()); !drawn) {
    return std::unexpected(std::move(drawn.error()));
  }
  if (auto sealedInPlace = gcm::sealInPlace(contentKey.span(), buffer, random); !sealedInPlace) {
    return std::unexpected(std::move(sealedInPlace.error()));
  }
  plaintextGuard.sealed();

  Sealed sealed;
  sealed.blob = std::move(buffer);
  if (passphrase.empty()) {
    sealed.fragment.reserve(kPlainFragmentSize);
    sealed.fragment += kPlainTag;
    appendBase64Url(sealed.fragment, contentKey.span());
    return sealed;
  }
  auto fragment = wrappedFragment(contentKey, passphrase, random, iterations);
  if (!fragment) return std::unexpected(std::move(fragment.error()));
  sealed.fragment = std::move(*fragment);
  return sealed;
}

}  // namespace vesk
