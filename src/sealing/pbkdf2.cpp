#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "sealing/messages.hpp"
#include "sealing/sealing.hpp"

namespace vesk {
namespace {

constexpr std::size_t kBlockSize = 64;   // SHA-256 block
constexpr std::size_t kDigestSize = 32;  // SHA-256 output, one PBKDF2 block

using Block = std::array<std::uint8_t, kBlockSize>;
using Words = std::array<std::uint32_t, 8>;

// Inlined: it runs twice in each of the 600000 iterations.
[[gnu::always_inline]] inline void storeBigEndian(const std::uint32_t* words, std::uint8_t* out) {
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint32_t word = words[i];
    if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
    std::memcpy(out + 4 * i, &word, sizeof word);
  }
}

void loadBigEndian(const std::uint8_t* bytes, std::uint32_t* words) {
  for (std::size_t i = 0; i < 8; ++i) {
    words[i] = std::uint32_t{bytes[4 * i]} << 24 | std::uint32_t{bytes[4 * i + 1]} << 16 |
               std::uint32_t{bytes[4 * i + 2]} << 8 | std::uint32_t{bytes[4 * i + 3]};
  }
}

// A 64-byte block that holds a 32-byte digest in its first half and the
// SHA-256 padding of a 96-byte message (a 64-byte key block already hashed,
// then this digest) in its second: 0x80, zeros, and 768 as the bit length.
Block paddedDigestBlock() {
  Block block{};
  block[kDigestSize] = 0x80;
  block[62] = 0x03;
  return block;
}

template <class T>
void wipeObject(T& object) {
  OPENSSL_cleanse(&object, sizeof object);
}

// OpenSSL 3 deprecates its low-level SHA-256 calls, but only they run a
// single compression on a block prepared in advance. The generic PBKDF2
// repeats the whole HMAC set-up in each of the 600000 iterations and takes
// about three times as long; here an iteration is exactly two compressions.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

// HMAC-SHA-256 under one key, with the hash states after the key's inner
// and outer pad blocks computed once.
class HmacStates {
 public:
  explicit HmacStates(std::span<const std::uint8_t> password) {
    Block key{};
    if (password.size() > kBlockSize) {
      SHA256(password.data(), password.size(), key.data());
    } else if (!password.empty()) {
      std::memcpy(key.data(), password.data(), password.size());
    }
    Block pad;
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = key[i] ^ 0x36;
    SHA256_Init(&inner_);
    SHA256_Update(&inner_, pad.data(), pad.size());
    for (std::size_t i = 0; i < kBlockSize; ++i) pad[i] = key[i] ^ 0x5c;
    SHA256_Init(&outer_);
    SHA256_Update(&outer_, pad.data(), pad.size());
    wipeObject(key);
    wipeObject(pad);
  }
  ~HmacStates() {
    wipeObject(inner_);
    wipeObject(outer_);
  }
  HmacStates(const HmacStates&) = delete;
  HmacStates& operator=(const HmacStates&) = delete;

  // T_index of PBKDF2: U_1 = HMAC(salt || INT(index)), each further U the
  // HMAC of the one before, all XORed together.
  void deriveBlock(std::span<const std::uint8_t> salt, std::uint32_t index, unsigned iterations,
                   std::uint8_t* out) const {
    const std::uint8_t counter[4] = {static_cast<std::uint8_t>(index >> 24),
                                     static_cast<std::uint8_t>(index >> 16),
                                     static_cast<std::uint8_t>(index >> 8),
                                     static_cast<std::uint8_t>(index)};
    Block innerBlock = paddedDigestBlock();  // holds U_j, to be hashed by the inner state
    Block outerBlock = paddedDigestBlock();  // holds the inner digest
    SHA256_CTX work = inner_;
    SHA256_Update(&work, salt.data(), salt.size());
    SHA256_Update(&work, counter, sizeof counter);
    SHA256_Final(outerBlock.data(), &work);
    work = outer_;
    SHA256_Update(&work, outerBlock.data(), kDigestSize);
    SHA256_Final(innerBlock.data(), &work);
    Words sum;
    loadBigEndian(innerBlock.data(), sum.data());

    for (unsigned j = 1; j < iterations; ++j) {
      // work.h is the whole state a compression needs; the counts and the
      // buffer of the context play no part in SHA256_Transform.
      std::memcpy(work.h, inner_.h, sizeof work.h);
      SHA256_Transform(&work, innerBlock.data());
      storeBigEndian(work.h, outerBlock.data());
      std::memcpy(work.h, outer_.h, sizeof work.h);
      SHA256_Transform(&work, outerBlock.data());
      storeBigEndian(work.h, innerBlock.data());
      for (std::size_t k = 0; k < sum.size(); ++k) sum[k] ^= work.h[k];
    }
    storeBigEndian(sum.data(), out);
    wipeObject(work);
    wipeObject(sum);
    wipeObject(innerBlock);
    wipeObject(outerBlock);
  }

 private:
  SHA256_CTX inner_{};
  SHA256_CTX outer_{};
};

#pragma GCC diagnostic pop

}  // namespace

Result<SecretBuffer> pbkdf2Sha256(std::span<const std::uint8_t> password,
                                 std::span<const std::uint8_t> salt, unsigned iterations,
                                 std::size_t keyLength) {
  if (iterations == 0) return fail(std::string(messages::kPbkdf2NoIterations));
  // The block index is a 32-bit counter.
  const std::size_t blocks = keyLength / kDigestSize + (keyLength % kDigestSize != 0 ? 1 : 0);
  if (blocks > std::numeric_limits<std::uint32_t>::max()) {
    return fail(std::string(messages::kPbkdf2KeyTooLong));
  }
  SecretBuffer key(keyLength);
  const HmacStates hmac(password);
  std::array<std::uint8_t, kDigestSize> block{};
  for (std::size_t i = 0; i < blocks; ++i) {
    hmac.deriveBlock(salt, static_cast<std::uint32_t>(i + 1), iterations, block.data());
    const std::size_t offset = i * kDigestSize;
    const std::size_t take = std::min(kDigestSize, keyLength - offset);
    std::memcpy(key.data() + offset, block.data(), take);
  }
  wipeObject(block);
  return key;
}

}  // namespace vesk
