#include "sealing/sealing.hpp"
namespace vesk {
RandomSource systemRandom() { return [](std::span<std::uint8_t>) -> Result<void> { return {}; }; }
Result<SealedBlob> gcmSeal(std::span<const std::uint8_t>, std::span<const std::uint8_t>, const RandomSource&) { return fail("todo"); }
Result<SecretBytes> pbkdf2Sha256(std::span<const std::uint8_t>, std::span<const std::uint8_t>, unsigned, std::size_t) { return fail("todo"); }
Result<Sealed> sealPayload(Payload, std::string_view, const RandomSource&, unsigned) { return fail("todo"); }
}  // namespace vesk
