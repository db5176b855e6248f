#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "sealing/sealing.hpp"
#include "support.hpp"

namespace vesk {
namespace {

using test::Bytes;
using test::bytesOf;
using test::fromHex;

Bytes referenceDerivation(const Bytes& password, const Bytes& salt, unsigned iterations,
                          std::size_t length) {
  Bytes out(length);
  const int ok = PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()),
                                   static_cast<int>(password.size()), salt.data(),
                                   static_cast<int>(salt.size()), static_cast<int>(iterations),
                                   EVP_sha256(), static_cast<int>(length), out.data());
  EXPECT_EQ(ok, 1);
  return out;
}

// Every vector of the file: a valid one must give its key, any other must
// not (refused, or a different key).
TEST(Pbkdf2Sha256, MatchesTheKnownAnswerVectors) {
  const auto vectors = test::loadVectors("pbkdf2_hmacsha256_test.json");
  int checked = 0;
  for (const auto& group : vectors["testGroups"]) {
    for (const auto& vector : group["tests"]) {
      const std::string id = "tcId " + std::to_string(vector["tcId"].get<int>());
      const auto key = pbkdf2Sha256(fromHex(vector["password"].get<std::string>()),
                                    fromHex(vector["salt"].get<std::string>()),
                                    vector["iterationCount"].get<unsigned>(),
                                    vector["dkLen"].get<std::size_t>());
      const Bytes expected = fromHex(vector["dk"].get<std::string>());
      if (vector["result"] == "valid") {
        ASSERT_TRUE(key) << id << ": " << key.error().message;
        EXPECT_EQ(bytesOf(*key), expected) << id;
      } else {
        EXPECT_TRUE(!key || bytesOf(*key) != expected) << id << " (" << vector["comment"] << ")";
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0) << "pbkdf2_hmacsha256_test.json holds no vectors";
}

// Passwords on either side of the hash's block size (longer ones are hashed
// first), derived keys of part of a block, one block and several, and the
// iteration counts where the loop runs not at all, once, and many times.
TEST(Pbkdf2Sha256, AgreesWithTheLibraryDerivation) {
  const Bytes salt = test::noiseBytes(16, 5);
  for (const std::size_t passwordLength : {0u, 63u, 64u, 65u, 200u}) {
    const Bytes password = test::noiseBytes(passwordLength, passwordLength + 11);
    for (const std::size_t keyLength : {1u, 32u, 33u, 64u}) {
      for (const unsigned iterations : {1u, 2u, 1000u}) {
        const auto key = pbkdf2Sha256(password, salt, iterations, keyLength);
        ASSERT_TRUE(key);
        EXPECT_EQ(bytesOf(*key), referenceDerivation(password, salt, iterations, keyLength))
            << "password " << passwordLength << ", key " << keyLength << ", iterations "
            << iterations;
      }
    }
  }
}

TEST(Pbkdf2Sha256, RefusesZeroIterations) {
  const auto key = pbkdf2Sha256(test::bytesOf("pw"), test::bytesOf("salt"), 0, 32);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "pbkdf2: the iteration count must be at least 1");
}

}  // namespace
}  // namespace vesk
