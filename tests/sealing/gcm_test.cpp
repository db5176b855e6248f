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
  const auto plain = gcmOpen(key, blob);
  if (!plain) return std::nullopt;
  return Bytes(plain->span().begin(), plain->span().end());
}

// Sealing with the vector's key and, through the random source, its nonce
// must give exactly its ciphertext and tag. The sealing takes no additional
// data, so vectors that have some are left out; vectors whose tag was
// tampered with must not be reproduced.
TEST(GcmSeal, MatchesTheKnownAnswerVectors) {
  const auto vectors = test::loadVectors("aes_gcm_test.json");
  int valid = 0;
  int tampered = 0;
  int withAdditionalData = 0;
  for (const auto& group : vectors["testGroups"]) {
    if (group["keySize"] != 256 || group["ivSize"] != 96 || group["tagSize"] != 128) continue;
    for (const auto& vector : group["tests"]) {
      const std::string id = "tcId " + std::to_string(vector["tcId"].get<int>());
      if (!vector["aad"].get<std::string>().empty()) {
        ++withAdditionalData;
        continue;
      }
      ScriptedRandom random{fromHex(vector["iv"].get<std::string>())};
      const Bytes key = fromHex(vector["key"].get<std::string>());
      const auto blob = gcmSeal(key, fromHex(vector["msg"].get<std::string>()), random.source());
      ASSERT_TRUE(blob) << id << ": " << blob.error().message;
      Bytes expected = random.script;
      const Bytes ct = fromHex(vector["ct"].get<std::string>());
      const Bytes tag = fromHex(vector["tag"].get<std::string>());
      expected.insert(expected.end(), ct.begin(), ct.end());
      expected.insert(expected.end(), tag.begin(), tag.end());
      if (vector["result"] == "valid") {
        ++valid;
        EXPECT_EQ(*blob, expected) << id;
      } else {
        ++tampered;
        EXPECT_NE(*blob, expected) << id << " (" << vector["comment"] << ")";
      }
    }
  }
  EXPECT_EQ(valid, 21);
  EXPECT_EQ(tampered, 27);
  EXPECT_EQ(withAdditionalData, 18);
}

TEST(GcmSeal, KeyLengthChoosesTheCipher) {
  for (const std::size_t length : {16u, 24u, 32u}) {
    const Bytes key = test::noiseBytes(length, length);
    const Bytes plain = test::bytesOf("a secret of some length");
    ScriptedRandom random{test::countingBytes(kNonceSize)};
    const auto blob = gcmSeal(key, plain, random.source());
    ASSERT_TRUE(blob) << length << ": " << blob.error().message;
    EXPECT_EQ(blob->size(), plain.size() + 28) << length;
    EXPECT_EQ(openedBytes(key, *blob), plain) << length;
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
  EXPECT_EQ(openedBytes(key, *blob), Bytes{});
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
    EXPECT_EQ(buffer, *expected) << length;
  }
  Bytes tooSmall(kNonceSize + kTagSize - 1);
  EXPECT_FALSE(gcm::sealInPlace(key, tooSmall, systemRandom()));
}

}  // namespace
}  // namespace vesk
