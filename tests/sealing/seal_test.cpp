/*
 * Checks sealing from end to end: sealPayload encrypts a payload into a blob and returns a
 * fragment that carries the content key, either bare or wrapped under a passphrase. The tests go
 * back the recipient's way, with contentKeyOf recovering the key from the fragment and open256
 * using it on the blob. Scripted random bytes show which draw ends up in which field and what
 * happens when a draw fails. Where a passphrase is used, sealing and unwrapping must use the same
 * iteration count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "sealing/sealing.hpp"
#include "support.hpp"

namespace vesk {
namespace {

using test::Bytes;
using test::payloadOf;
using test::ScriptedRandom;

// The plaintext of a blob, opened through the public opening.
std::optional<Bytes> open256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> blob) {
  // A key of the wrong length ends like a failed decryption, in an empty optional, so callers have
  // one outcome to check.
  if (key.size() != kKeySize) return std::nullopt;
  const auto plain = gcmUnseal(key, blob);
  if (!plain) return std::nullopt;
  return test::bytesOf(*plain);
}

// The pieces are views into the text, which must outlive them. Empty pieces are kept: "a..b" gives
// "a", "" and "b".
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find(separator, start);
    // For the last piece the end is npos, so the length is far too large, and substr cuts it to
    // what remains.
    out.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// The content key that a fragment carries, found the way a recipient finds
// it: read from the fragment, or unwrapped under the passphrase.
std::optional<Bytes> contentKeyOf(std::string_view fragment, std::string_view passphrase,
                                  unsigned iterations) {
  // A plain fragment ignores the passphrase and the count, which is why callers may pass "" and 0
  // for it. A wrong passphrase yields an empty optional.
  const auto parsed = parseKeyFragment(fragment);
  if (!parsed) return std::nullopt;
  if (!parsed->needsPassphrase()) {
    return test::bytesOf(parsed->contentKey);
  }
  const auto key = unwrapContentKey(*parsed, passphrase, iterations);
  if (!key) return std::nullopt;
  return test::bytesOf(*key);
}

// Keeps the tests fast. Both sides must be given it, since the fragment has no field for the count
// and another count derives another wrapping key.
constexpr unsigned kFewIterations = 3;

TEST(SealPayload, PlainFragmentCarriesTheKeyThatOpensTheBlob) {
  const std::string large(1 << 20, 'x');
  // A blob is 28 bytes longer than its text, 12 for the nonce and 16 for the tag: 24 + 28 = 52 in
  // the first case.
  const std::pair<std::string, std::size_t> cases[] = {
      {R"({"b":"abc\n","k":"text"})", 52},
      {R"({"b":"","k":"file","n":"empty.txt"})", 26 + 9 + 28},
      {large, large.size() + 28},
  };
  for (const auto& [text, blobSize] : cases) {
    const std::string where = text.substr(0, 40);
    const auto sealed = sealPayload(payloadOf(text), "", systemRandom());
    ASSERT_TRUE(sealed) << where << ": " << sealed.error().message;
    EXPECT_EQ(sealed->blob.size(), blobSize) << where;
    // The 3 characters of "k1." and 43 for 32 bytes in base64 without padding.
    EXPECT_EQ(sealed->fragment.size(), 46u) << where;
    EXPECT_TRUE(sealed->fragment.text().starts_with("k1.")) << where;
    const auto key = contentKeyOf(sealed->fragment.text(), "", 0);
    ASSERT_TRUE(key) << where;
    EXPECT_EQ(key->size(), 32u) << where;
    const auto opened = open256(*key, sealed->blob.bytes());
    ASSERT_TRUE(opened) << where;
    EXPECT_TRUE(test::textOf(*opened) == text) << where;
  }
}

TEST(SealPayload, PassphraseFragmentWrapsTheKey) {
  const std::string text = R"({"b":"abc\n","k":"text"})";
  // Only the empty passphrase selects a plain fragment; a single space is a passphrase like any
  // other.
  for (const std::string passphrase : {" ", " pass word\t", "p\xc3\xa4ssw\xc3\xb6rd", "x"}) {
    const auto sealed = sealPayload(payloadOf(text), passphrase, systemRandom(), kFewIterations);
    ASSERT_TRUE(sealed) << passphrase << ": " << sealed.error().message;
    const std::string_view fragment = sealed->fragment.text();
    // 3 for the prefix, 22 for a 16-byte salt, 16 for a 12-byte nonce, 64 for the 32-byte key with
    // its 16-byte tag, and two more dots: 107.
    EXPECT_EQ(fragment.size(), 107u) << passphrase;
    EXPECT_TRUE(fragment.starts_with("p1.")) << passphrase;
    EXPECT_EQ(std::count(fragment.begin(), fragment.end(), '.'), 3) << passphrase;
    // The URL alphabet has no dot either, so splitting at dots cannot cut a field.
    EXPECT_EQ(fragment.find_first_of("=+/"), std::string_view::npos) << passphrase;
    const auto fields = split(fragment, '.');
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[1].size(), 22u);
    EXPECT_EQ(fields[2].size(), 16u);
    EXPECT_EQ(fields[3].size(), 64u);
    const auto key = contentKeyOf(fragment, passphrase, kFewIterations);
    ASSERT_TRUE(key) << passphrase << ": the wrapped key does not open";
    const auto opened = open256(*key, sealed->blob.bytes());
    ASSERT_TRUE(opened) << passphrase;
    EXPECT_EQ(test::textOf(*opened), text) << passphrase;
    // The passphrase is used byte for byte: one trimmed or changed does not open.
    EXPECT_FALSE(contentKeyOf(fragment, passphrase + " ", kFewIterations)) << passphrase;
  }
}

TEST(SealPayload, DrawsKeyNonceSaltAndWrapNonceInThatOrder) {
  // The parts start at offsets 0, 32, 44 and 60 of these 72 bytes.
  const Bytes script = test::noiseBytes(32 + 12 + 16 + 12, 21);
  const auto part = [&](std::size_t offset, std::size_t size) {
    return std::span<const std::uint8_t>(script).subspan(offset, size);
  };

  ScriptedRandom plain{script};
  const auto withoutPassphrase = sealPayload(payloadOf("{}"), "", plain.source());
  ASSERT_TRUE(withoutPassphrase);
  EXPECT_EQ(*plain.draws, (std::vector<std::size_t>{32, 12}));
  EXPECT_EQ(withoutPassphrase->fragment.text(), "k1." + encodeBase64Url(part(0, 32)));
  // The nonce travels in the clear as the first 12 bytes of the blob.
  EXPECT_TRUE(std::ranges::equal(withoutPassphrase->blob.bytes().first(12), part(32, 12)));

  // A new object, because the list of draws is shared by all sources of one object and would carry
  // on from the first run.
  ScriptedRandom wrapped{script};
  const auto withPassphrase = sealPayload(payloadOf("{}"), "pw", wrapped.source(), kFewIterations);
  ASSERT_TRUE(withPassphrase);
  EXPECT_EQ(*wrapped.draws, (std::vector<std::size_t>{32, 12, 16, 12}));
  const auto fields = split(withPassphrase->fragment.text(), '.');
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[1], encodeBase64Url(part(44, 16))) << "salt";
  EXPECT_EQ(fields[2], encodeBase64Url(part(60, 12))) << "wrap nonce";
  EXPECT_EQ(contentKeyOf(withPassphrase->fragment.text(), "pw", kFewIterations),
            Bytes(script.begin(), script.begin() + 32));
}

TEST(SealPayload, RandomFailureAtAnyDrawEndsWithThatFailure) {
  for (int failAt = 0; failAt < 4; ++failAt) {
    // 100 bytes exceed the 72 needed, so the failure can come only from the chosen draw, not from
    // the script running out.
    ScriptedRandom random{test::countingBytes(100), failAt};
    const auto sealed = sealPayload(payloadOf("{}"), "pw", random.source(), kFewIterations);
    ASSERT_FALSE(sealed) << "draw " << failAt;
    EXPECT_EQ(sealed.error().kind, FailureKind::randomSource) << "draw " << failAt;
    EXPECT_EQ(sealed.error().message, "scripted failure") << "draw " << failAt;
    // The failing draw is recorded too, hence the 1. A higher number would mean that sealing went
    // on drawing after the failure.
    EXPECT_EQ(random.draws->size(), static_cast<std::size_t>(failAt) + 1) << "draw " << failAt;
  }
}

TEST(SealPayload, TwoRunsShareNothing) {
  const std::string text = R"({"b":"same","k":"text"})";
  const auto first = sealPayload(payloadOf(text), "pw", systemRandom(), kFewIterations);
  const auto second = sealPayload(payloadOf(text), "pw", systemRandom(), kFewIterations);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->blob.text(), second->blob.text());
  const auto a = split(first->fragment.text(), '.');
  const auto b = split(second->fragment.text(), '.');
  // Starts at 1 because field 0 is the prefix, the same in both.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_NE(a[i], b[i]) << "fragment field " << i;
  // If neither key could be unwrapped, the two empty optionals would be equal and the check would
  // fail.
  EXPECT_NE(contentKeyOf(first->fragment.text(), "pw", kFewIterations),
            contentKeyOf(second->fragment.text(), "pw", kFewIterations));
}

TEST(SealPayload, DefaultCostRoundTrips) {
  const std::string text = R"({"b":"abc\n","k":"text"})";
  const auto sealed = sealPayload(payloadOf(text), "correct horse", systemRandom());
  ASSERT_TRUE(sealed) << sealed.error().message;
  // Sealing was given no count, so this number pins the default: with any other default the key
  // would not unwrap here.
  const auto key = contentKeyOf(sealed->fragment.text(), "correct horse", 600000);
  ASSERT_TRUE(key);
  const auto opened = open256(*key, sealed->blob.bytes());
  ASSERT_TRUE(opened);
  EXPECT_EQ(test::textOf(*opened), text);
}

}  // namespace
}  // namespace vesk
