// The layout of a sealed blob, which the client writes and reads and the
// server stores without looking inside: nonce || ciphertext || tag.
#pragma once

#include <cstddef>

namespace vesk {

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
// A blob holds at least its nonce and its tag: anything shorter was never
// sealed.
inline constexpr std::size_t kSealedOverhead = kNonceSize + kTagSize;
// The largest blob a vesk-server may be set to store and hand out; a client
// that opens secrets bounds what it reads by it.
inline constexpr std::size_t kLargestSealedBlob = std::size_t{512} << 20;

}  // namespace vesk
