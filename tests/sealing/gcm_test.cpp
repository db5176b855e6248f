#include <gtest/gtest.h>
#include <sys/mman.h>

#include <memory>

#include "sealing/gcm.hpp"
#include "sealing/sealing.hpp"
#include "support.hpp"

namespace vesk {
namespace {

using test::Bytes;
using test::fromHex;
using test::ScriptedRandom;

// The bytes that the public opening gives back; nullopt when the tag does
// not match. The opening itself is held to the published vectors in
// open_test.cpp, so a fault shared by both directions cannot hide here.
std::optional<Bytes> openedBytes(std::span<const std::uint8_t> key,
                                 std::span<const std::uint8_t> blob) {
  const auto plain = gcmUnseal(key, blob);
  if (!plain) return std::nullopt;
  return test::bytesOf(*plain);
}

// Sealing with the vector's key and, through the random source, its nonce
// must give exactly its ciphertext and tag, for every key size. The sealing
// takes no additional data and draws 96-bit nonces, so vectors with other
// inputs are not for it, and the vectors that must fail are the opening's
// (open_test.cpp). Each blob so made must then refuse to open with any one
// of its bytes changed, nonce, ciphertext and tag alike: a tag check that
// skipped a part of the blob would let that part be altered unseen.
TEST(GcmSeal, MatchesTheKnownAnswerVectors) {
  const auto vectors = test::loadVectors("aes_gcm_test.json");
  int sealed = 0;
  for (const auto& group : vectors["testGroups"]) {
    if (group["ivSize"] != 96 || group["tagSize"] != 128) continue;
    for (const auto& vector : group["tests"]) {
      if (vector["result"] != "valid" || !vector["aad"].get<std::string>().empty()) continue;
      const std::string id = "tcId " + std::to_string(vector["tcId"].get<int>());
      ScriptedRandom random{fromHex(vector["iv"].get<std::string>())};
      const Bytes key = fromHex(vector["key"].get<std::string>());
      const Bytes message = fromHex(vector["msg"].get<std::string>());
      const auto blob = gcmSeal(key, message, random.source());
      ASSERT_TRUE(blob) << id << ": " << blob.error().message;
      Bytes expected = random.script;
      for (const char* part : {"ct", "tag"}) {
        const Bytes bytes = fromHex(vector[part].get<std::string>());
        expected.insert(expected.end(), bytes.begin(), bytes.end());
      }
      EXPECT_EQ(test::bytesOf(*blob), expected) << id;
      EXPECT_EQ(openedBytes(key, blob->bytes()), message) << id;
      ++sealed;

      for (std::size_t i = 0; i < blob->size(); ++i) {
        Bytes altered = test::bytesOf(*blob);
        // A different bit at each place, so every bit of a byte is met.
        altered[i] ^= static_cast<std::uint8_t>(1u << (i % 8));
        EXPECT_EQ(openedBytes(key, altered), std::nullopt) << id << ": byte " << i << " altered";
      }
    }
  }
  EXPECT_GT(sealed, 0) << "aes_gcm_test.json holds no vector that the sealing can reproduce";
}

TEST(GcmSeal, KeyLengthChoosesTheCipher) {
  for (const std::size_t length : {16u, 24u, 32u}) {
    const Bytes key = test::noiseBytes(length, length);
    const Bytes plain = test::bytesOf("a secret of some length");
    ScriptedRandom random{test::countingBytes(kNonceSize)};
    const auto blob = gcmSeal(key, plain, random.source());
    ASSERT_TRUE(blob) << length << ": " << blob.error().message;
    EXPECT_EQ(blob->size(), plain.size() + 28) << length;
    EXPECT_EQ(openedBytes(key, blob->bytes()), plain) << length;
    EXPECT_EQ(*random.draws, std::vector<std::size_t>{kNonceSize}) << length;
  }
}

TEST(GcmSeal, RejectsOtherKeyLengthsBeforeDrawing) {
  for (const std::size_t length : {0u, 1u, 15u, 17u, 31u, 33u, 64u}) {
    ScriptedRandom random{test::countingBytes(kNonceSize)};
    const auto blob = gcmSeal(Bytes(length, 7), test::bytesOf("x"), random.source());
    ASSERT_FALSE(blob) << length;
    EXPECT_EQ(blob.error().message, "aes-gcm: invalid key length " + std::to_string(length) +
                                        " (the key must be 16, 24 or 32 bytes)");
    EXPECT_EQ(blob.error().kind, FailureKind::run);
    EXPECT_TRUE(random.draws->empty()) << length;
  }
}

TEST(GcmSeal, EmptyPlaintextGivesNonceAndTag) {
  const Bytes key(32, 1);
  const auto blob = gcmSeal(key, {}, systemRandom());
  ASSERT_TRUE(blob) << blob.error().message;
  EXPECT_EQ(blob->size(), 28u);
  EXPECT_EQ(openedBytes(key, blob->bytes()), Bytes{});
}

TEST(GcmSeal, PassesARandomFailureOnUnchanged) {
  ScriptedRandom random{{}, 0};
  const auto blob = gcmSeal(Bytes(32, 1), test::bytesOf("x"), random.source());
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().kind, FailureKind::randomSource);
  EXPECT_EQ(blob.error().message, "scripted failure");
}

// A plaintext past GCM's limit fails before a nonce is drawn. The fixture
// maps the address space without ever touching it.
TEST(GcmSeal, RefusesPlaintextBeyondTheLimit) {
  const std::size_t size = gcm::kMaxPlaintext + 1;
  void* region = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (region == MAP_FAILED) GTEST_SKIP() << "cannot map 64 GiB of address space";
  ScriptedRandom random{test::countingBytes(kNonceSize)};
  const auto blob = gcmSeal(Bytes(32, 1), {static_cast<const std::uint8_t*>(region), size},
                            random.source());
  ::munmap(region, size);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().message,
            "aes-gcm: plaintext of 68719476705 bytes is too long to seal in one message "
            "(at most 68719476704 bytes)");
  EXPECT_TRUE(random.draws->empty());
}

TEST(GcmSealInPlace, GivesTheSameBlobAsACopyingSeal) {
  const Bytes key = test::noiseBytes(32, 9);
  for (const std::size_t length : {0u, 1u, 16u, 1000u}) {
    const Bytes plain = test::noiseBytes(length, length + 1);
    ScriptedRandom copying{test::countingBytes(kNonceSize, 40)};
    ScriptedRandom inPlace{copying.script};
    const auto expected = gcmSeal(key, plain, copying.source());
    ASSERT_TRUE(expected);
    Bytes buffer(kNonceSize + length + kTagSize, 0xAA);
    std::copy(plain.begin(), plain.end(), buffer.begin() + kNonceSize);
    const auto sealed = gcm::sealInPlace(key, buffer, inPlace.source());
    ASSERT_TRUE(sealed) << length << ": " << sealed.error().message;
    EXPECT_EQ(buffer, test::bytesOf(*expected)) << length;
  }
  Bytes tooSmall(kNonceSize + kTagSize - 1);
  EXPECT_FALSE(gcm::sealInPlace(key, tooSmall, systemRandom()));
}

}  // namespace
}  // namespace vesk
