// AES-GCM sealing where the plaintext stands, for payloads too large to
// copy. The public gcmSeal is the same sealing into a new buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "sealing/sealing.hpp"

namespace vesk::gcm {

// The most plaintext one GCM message may seal: 2^32 - 2 blocks of 16 bytes.
// Beyond it the counter would wrap and reuse key stream.
inline constexpr std::uint64_t kMaxPlaintext = (std::uint64_t{1} << 36) - 32;

// Seals `buffer` in place. It holds kNonceSize bytes of room, then the
// plaintext, then kTagSize bytes of room; afterwards it holds nonce ||
// ciphertext || tag. Failures as gcmSeal's, plus one for a buffer too small
// to hold the room. On failure the plaintext may be partly encrypted; the
// caller still owns its wiping.
Result<void> sealInPlace(std::span<const std::uint8_t> key, std::span<std::uint8_t> buffer,
                         const RandomSource& random);

}  // namespace vesk::gcm
