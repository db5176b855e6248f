// The recipient's side of the format: fragments read back, keys unwrapped,
// blobs opened (held to the published AES-GCM vectors, so that sealing and
// opening cannot share a fault unseen) and payloads read back; and round
// trips from what the sender's side writes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sealing/sealing.hpp"
#include "support.hpp"

namespace vesk {
namespace {

using test::Bytes;
using test::fromHex;
using test::payloadOf;
using test::textOf;

// A `p1` fragment has fields for the salt, the nonce and the sealed key but none for an iteration
// count, so a test must give the same count to sealPayload and unwrapContentKey. A small one keeps
// the passphrase tests quick.
constexpr unsigned kFewIterations = 3;

// std::span has no operator==, so the bytes are copied into a vector that EXPECT_EQ can compare
// and print.
Bytes spanBytes(std::span<const std::uint8_t> span) { return {span.begin(), span.end()}; }

TEST(GcmUnseal, MatchesTheKnownAnswerVectors) {
  const auto vectors = test::loadVectors("aes_gcm_test.json");
  // Counts the vectors that pass both filters below. Without it, a file whose groups were all
  // skipped would let the test pass having checked nothing.
  int checked = 0;
  for (const auto& group : vectors["testGroups"]) {
    // The file gives sizes in bits: 96 is the 12-byte nonce and 128 the 16-byte tag of a blob.
    // Groups of other sizes cannot be laid out as one.
    if (group["ivSize"] != 96 || group["tagSize"] != 128) continue;
    for (const auto& vector : group["tests"]) {
      // The unsealing calls take a key and a blob only, with nowhere to pass additional data, so
      // vectors that authenticate some are left out.
      if (!vector["aad"].get<std::string>().empty()) continue;
      const std::string id = "tcId " + std::to_string(vector["tcId"].get<int>());
      const Bytes key = fromHex(vector["key"].get<std::string>());
      // The blob is put together in the order the format has it: nonce, then ciphertext, then tag.
      // The loop below depends on "ct" coming before "tag".
      Bytes blob = fromHex(vector["iv"].get<std::string>());
      for (const char* part : {"ct", "tag"}) {
        const Bytes bytes = fromHex(vector[part].get<std::string>());
        blob.insert(blob.end(), bytes.begin(), bytes.end());
      }
      const Bytes message = fromHex(vector["msg"].get<std::string>());
      const bool valid = vector["result"] == "valid";
      const auto copied = gcmUnseal(key, blob);
      // unsealInPlace writes the plain text over its input, so it gets a copy of its own and
      // `blob` stays as the vector gave it.
      Bytes inPlace = blob;
      const auto opened = unsealInPlace(key, inPlace);
      // These two must be ASSERTs: the branches below dereference the value or read the error, and
      // each is there only when the verdict is the expected one.
      ASSERT_EQ(copied.has_value(), valid) << id;
      ASSERT_EQ(opened.has_value(), valid) << id;
      if (valid) {
        EXPECT_EQ(test::bytesOf(*copied), message) << id;
        EXPECT_EQ(spanBytes(*opened), message) << id;
        // The plain text stays where the ciphertext stood, 12 bytes into the buffer, and is not
        // moved to the front.
        EXPECT_EQ(opened->data(), inPlace.data() + kNonceSize) << id << ": opened where it stands";
      } else {
        EXPECT_EQ(copied.error().kind, FailureKind::damagedSecret) << id;
        EXPECT_EQ(opened.error().kind, FailureKind::damagedSecret) << id;
      }
      ++checked;
    }
  }
  EXPECT_GT(checked, 0) << "aes_gcm_test.json holds no vector with a 96-bit nonce";
}

TEST(GcmUnseal, BlobsTooShortOrAlteredDoNotUnseal) {
  const Bytes key = test::countingBytes(32);
  const Bytes plain = test::bytesOf("the secret");
  const auto sealed = gcmSeal(key, plain, systemRandom());
  ASSERT_TRUE(sealed);
  struct Case {
    const char* name;
    Bytes blob;
  };
  // The shortest possible blob is 28 bytes, a 12-byte nonce and a 16-byte tag around no text, so
  // 27 zero bytes is the longest input that is too short on length alone.
  std::vector<Case> cases = {
      {"empty", {}},
      {"a byte short of nonce and tag", Bytes(27)},
      {"last byte cut off", Bytes(sealed->data(), sealed->data() + sealed->size() - 1)},
      {"a byte added", [&] { Bytes b = test::bytesOf(*sealed); b.push_back(0); return b; }()},
  };
  // The blob is 12 + 10 + 16 = 38 bytes, so the step of 7 flips bytes 0, 7, 14, 21, 28 and 35: two
  // in the nonce, two in the ciphertext and two in the tag. Each flip starts from a fresh copy, so
  // a case has exactly one bit wrong.
  for (std::size_t i = 0; i < sealed->size(); i += 7) {
    Bytes flipped = test::bytesOf(*sealed);
    flipped[i] ^= 0x01;
    cases.push_back({"one bit flipped", flipped});
  }
  // The reference is not const because unsealInPlace needs a blob it may write to.
  for (Case& c : cases) {
    const auto opened = unsealInPlace(key, c.blob);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_EQ(opened.error().kind, FailureKind::damagedSecret) << c.name;
  }
  // The same key opens the untouched blob, which shows that the refusals above come from the
  // changes and not from the key.
  Bytes intact = test::bytesOf(*sealed);
  const auto opened = unsealInPlace(key, intact);
  ASSERT_TRUE(opened);
  EXPECT_EQ(spanBytes(*opened), plain);
}

// Opening piece by piece, as a blob arrives, ends where opening it whole
// ends, however the pieces fall; an altered byte anywhere is caught at the
// end.
TEST(BlobUnsealer, PiecesUnsealAsTheWhole) {
  const Bytes key = test::countingBytes(32, 9);
  // 100,003 is a multiple of none of 15, 16 and 4096, so with those sizes the last piece is a
  // short one: 13, 3 and 1,699 bytes.
  const Bytes plain = test::noiseBytes(100'003, 3);
  const auto sealed = gcmSeal(key, plain, systemRandom());
  ASSERT_TRUE(sealed);
  // AES works in blocks of 16 bytes. Pieces of 1 and 15 end inside a block, 16 and 4096 end on a
  // block boundary, and the last size gives the text in one call.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{4096},
                                  plain.size()}) {
    // Zero stands for "nothing altered", so the first nonce byte is not tried here. Offset 30 is
    // byte 18 of the ciphertext, and the last offset is the final byte of the tag.
    for (const std::size_t altered : {std::size_t{0}, std::size_t{30}, sealed->size() - 1}) {
      Bytes blob = test::bytesOf(*sealed);
      if (altered != 0) blob[altered] ^= 0x40;
      auto unsealer = BlobUnsealer::start(key, std::span(blob).first<kNonceSize>());
      ASSERT_TRUE(unsealer);
      // A view into `blob` without the nonce and the tag. update() decrypts in place, so after the
      // loop this same span holds the plain text that is compared below.
      const std::span<std::uint8_t> text = std::span(blob).subspan(kNonceSize, plain.size());
      for (std::size_t at = 0; at < text.size(); at += piece) {
        // Each update succeeds even when the blob was altered, since the tag is only checked by
        // finish(). Text from an update is therefore unproven until finish() has succeeded.
        ASSERT_TRUE(unsealer->update(text.subspan(at, std::min(piece, text.size() - at))));
      }
      const auto finished = unsealer->finish(std::span(blob).last<kTagSize>());
      const std::string where = "pieces of " + std::to_string(piece) + ", altered at " + std::to_string(altered);
      if (altered == 0) {
        ASSERT_TRUE(finished) << where;
        // Compared inside EXPECT_TRUE so that a failure does not print two runs of 100,003 bytes.
        EXPECT_TRUE(spanBytes(text) == plain) << where;
      } else {
        ASSERT_FALSE(finished) << where;
        EXPECT_EQ(finished.error().kind, FailureKind::damagedSecret) << where;
      }
    }
  }
}

TEST(KeyFragment, ReadsBothForms) {
  const Bytes key = test::countingBytes(32, 100);
  const auto plain = parseKeyFragment("k1." + encodeBase64Url(key));
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_FALSE(plain->needsPassphrase());
  EXPECT_EQ(test::bytesOf(plain->contentKey), key);

  const Bytes salt = test::countingBytes(16, 1);
  // A wrapped key is 60 bytes: a 12-byte nonce, the 32 sealed key bytes and a 16-byte tag. The
  // fragment carries it as two fields, split after byte 12, and the parser must join them again.
  const Bytes wrapped = test::countingBytes(60, 50);
  const std::string fragment = "p1." + encodeBase64Url(salt) + "." +
                               encodeBase64Url(std::span(wrapped).first(12)) + "." +
                               encodeBase64Url(std::span(wrapped).subspan(12));
  const auto wrappedForm = parseKeyFragment(fragment);
  ASSERT_TRUE(wrappedForm) << wrappedForm.error().message;
  EXPECT_TRUE(wrappedForm->needsPassphrase());
  EXPECT_EQ(test::bytesOf(wrappedForm->salt), salt);
  EXPECT_EQ(test::bytesOf(wrappedForm->wrappedKey), wrapped);
}

TEST(KeyFragment, RefusesEveryOtherShape) {
  // The lengths are those of 32, 16, 12 and 48 bytes in unpadded base64url. 'A' stands for six
  // zero bits, so the spare bits at the end are zero and each field is well formed until a case
  // spoils it.
  const std::string key(43, 'A');
  const std::string salt(22, 'A');
  const std::string nonce(16, 'A');
  const std::string sealed(64, 'A');
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"tag alone", "k1."},
      {"key a character short", "k1." + key.substr(1)},
      {"key a character long", "k1." + key + "A"},
      // 43 characters carry 258 bits: the last two must be zero.
      {"spare bits set", "k1." + key.substr(1) + "B"},
      {"padding", "k1." + key.substr(1) + "="},
      {"standard alphabet", "k1." + key.substr(1) + "+"},
      {"upper-case tag", "K1." + key},
      {"unknown form", "k2." + key},
      {"no dot after the tag", "k1" + key},
      {"blank after the key", "k1." + key + " "},
      {"p1 with two fields", "p1." + salt + "." + nonce},
      {"p1 with four fields", "p1." + salt + "." + nonce + "." + sealed + "." + sealed},
      {"p1 with a trailing dot", "p1." + salt + "." + nonce + "." + sealed + "."},
      {"p1 with an empty field", "p1.." + nonce + "." + sealed},
      {"p1 salt short", "p1." + salt.substr(1) + "." + nonce + "." + sealed},
      {"p1 nonce long", "p1." + salt + "." + nonce + "A." + sealed},
      {"p1 fields swapped", "p1." + nonce + "." + salt + "." + sealed},
      {"p1 key cut short", "p1." + salt + "." + nonce + "." + sealed.substr(1)},
      {"k1 key under the p1 tag", "p1." + key},
  };
  for (const auto& [name, fragment] : cases) {
    const auto parsed = parseKeyFragment(fragment);
    ASSERT_FALSE(parsed) << name;
    EXPECT_EQ(parsed.error().kind, FailureKind::damagedLink) << name;
    // The fragment holds the key, so an error message must not repeat it. The two shortest cases
    // are left out: an empty string is found in any message, and "k1." is too short to give a key
    // away.
    if (fragment.size() > 8) {
      EXPECT_EQ(parsed.error().message.find(fragment), std::string::npos) << name << ": quoted";
    }
  }
}

// A key cut off, or with more after it, is told by how much, so that the
// recipient knows whether to copy the link again or to trim it.
TEST(KeyFragment, SaysHowFarTheLengthIsOff) {
  const std::string key(43, 'A');
  // A complete `p1` fragment has 3 + 22 + 1 + 16 + 1 + 64 = 107 characters, and a complete `k1`
  // one 3 + 43 = 46. These are the totals the messages below count against.
  const std::string wrapped = "p1." + std::string(22, 'A') + "." + std::string(16, 'A') + "." + std::string(64, 'A');
  const std::pair<std::string, std::string_view> cases[] = {
      {"k1." + key.substr(1),
       "damaged link: the key in the link is 1 character short (45 of 46 after \"#\"); copy the whole link again"},
      {"k1.",
       "damaged link: the key in the link is 43 characters short (3 of 46 after \"#\"); copy the whole link again"},
      {wrapped.substr(0, 100),
       "damaged link: the key in the link is 7 characters short (100 of 107 after \"#\"); copy the whole link "
       "again"},
      {"k1." + key + "AB",
       "damaged link: it has 2 characters after the key, which ends 46 characters after \"#\"; remove them, or "
       "copy the link again"},
      {wrapped + ".",
       "damaged link: it has 1 character after the key, which ends 107 characters after \"#\"; remove them, or "
       "copy the link again"},
  };
  for (const auto& [fragment, message] : cases) {
    const auto parsed = parseKeyFragment(fragment);
    ASSERT_FALSE(parsed) << fragment;
    EXPECT_EQ(parsed.error().message, message);
  }
}

TEST(UnwrapContentKey, OnlyTheRightPassphraseUnsealsTheKey) {
  const auto sealed = sealPayload(payloadOf("{}"), "correct horse", systemRandom(), kFewIterations);
  ASSERT_TRUE(sealed);
  const auto fragment = parseKeyFragment(sealed->fragment.text());
  ASSERT_TRUE(fragment);
  const auto key = unwrapContentKey(*fragment, "correct horse", kFewIterations);
  ASSERT_TRUE(key) << key.error().message;
  // A key that merely came back proves little; that it opens the blob shows it is the content key
  // the payload was sealed with.
  EXPECT_TRUE(gcmUnseal(key->bytes(), sealed->blob.bytes()));

  // Near misses: a trailing space, another case and a changed last letter must all fail, so the
  // passphrase has to be used exactly as given, neither trimmed nor case-folded.
  for (const char* wrong : {"", "correct horse ", "Correct horse", "correct horsf"}) {
    const auto refused = unwrapContentKey(*fragment, wrong, kFewIterations);
    ASSERT_FALSE(refused) << wrong;
    EXPECT_EQ(refused.error().kind, FailureKind::wrongPassphrase) << wrong;
  }
  // An altered wrapped key cannot be told from a wrong passphrase.
  KeyFragment altered = std::move(*parseKeyFragment(sealed->fragment.text()));
  // Byte 20 lies past the 12-byte nonce, in the sealed key itself (bytes 12 to 43), so the tag no
  // longer matches even under the right passphrase.
  altered.wrappedKey.data()[20] ^= 0x80;
  const auto refused = unwrapContentKey(altered, "correct horse", kFewIterations);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, FailureKind::wrongPassphrase);
}

// One payload and what readPayload must make of it. The expected bytes are a std::string because
// they may hold zero bytes, which a C string would end at.
struct PayloadCase {
  const char* name;
  std::string payload;
  SecretContent::Kind kind;
  std::string bytes;     // the text or the file's bytes
  std::string fileName;  // empty for a text
};

TEST(ReadPayload, ReadsBothShapes) {
  using Kind = SecretContent::Kind;
  // Expected bytes with a zero in them are built with an explicit length. The surrogate pair works
  // out as 0x10000 + (0x3d << 10) + 0x242 = U+1F642, which is f0 9f 99 82 in UTF-8.
  const PayloadCase cases[] = {
      {"worked example", R"({"b":"abc\n","k":"text"})", Kind::text, "abc\n", ""},
      {"empty text", R"({"b":"","k":"text"})", Kind::text, "", ""},
      {"every short escape", R"({"b":"\"\\\/\b\f\n\r\t","k":"text"})", Kind::text,
       "\"\\/\b\f\n\r\t", ""},
      {"six-character escapes", R"({"b":"\u003c\u003E\u0026\u0000\u001b","k":"text"})", Kind::text,
       std::string("<>&\0\x1b", 5), ""},
      {"separators and replacement", R"({"b":"\u2028\u2029\ufffd","k":"text"})", Kind::text,
       "\xe2\x80\xa8\xe2\x80\xa9\xef\xbf\xbd", ""},
      {"surrogate pair", R"({"b":"\ud83d\ude42","k":"text"})", Kind::text, "\xf0\x9f\x99\x82", ""},
      {"raw UTF-8 and DEL", "{\"b\":\"\xc3\xa9\xf0\x9f\x99\x82\x7f\",\"k\":\"text\"}", Kind::text,
       "\xc3\xa9\xf0\x9f\x99\x82\x7f", ""},
      {"text that looks like a file tail", R"({"b":"\",\"k\":\"file\",\"n\":\"x","k":"text"})",
       Kind::text, R"(","k":"file","n":"x)", ""},
      {"file", R"({"b":"AAEC/w==","k":"file","n":"a.bin"})", Kind::file,
       std::string("\0\1\2\xff", 4), "a.bin"},
      {"empty file, empty name", R"({"b":"","k":"file","n":""})", Kind::file, "", ""},
      {"one padding character", R"({"b":"YWI=","k":"file","n":"x"})", Kind::file, "ab", "x"},
      {"escaped name", R"({"b":"YWJj","k":"file","n":"\u003c\"a\"\u003e\/..\/x"})", Kind::file,
       "abc", "<\"a\">/../x"},
  };
  for (const PayloadCase& c : cases) {
    // The buffer must be writable and outlive `read`, whose bytes are a view into it.
    Bytes buffer = test::bytesOf(c.payload);
    const auto read = readPayload(buffer);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(read->kind, c.kind) << c.name;
    EXPECT_EQ(textOf(read->bytes), c.bytes) << c.name;
    EXPECT_EQ(read->name, c.fileName) << c.name;
    // Decoding never lengthens the body: four base64 characters give at most three bytes, a
    // six-character escape at most three, and a surrogate pair's twelve give four. The result can
    // thus overwrite the front of the buffer without reaching input not yet read.
    EXPECT_EQ(read->bytes.data(), buffer.data()) << c.name << ": decoded over the front";
  }
}

TEST(ReadPayload, RefusesAnythingElse) {
  // Being valid JSON is not enough: added white space or another member order is refused, as only
  // the exact written shape is read. In "YWJ=" the J is 001001, whose last two bits belong to no
  // byte and are not zero; "YWI=" is the accepted spelling of those two bytes.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"not JSON", "hello"},
      {"white space", R"({ "b":"x","k":"text"})"},
      {"members in another order", R"({"k":"text","b":"x"})"},
      {"unknown kind", R"({"b":"x","k":"note"})"},
      {"extra member", R"({"b":"x","k":"text","n":"y"})"},
      {"raw control character", "{\"b\":\"a\nb\",\"k\":\"text\"}"},
      {"bare quotation mark", R"({"b":"a"b","k":"text"})"},
      {"unknown escape", R"({"b":"\x41","k":"text"})"},
      {"short \\u escape", R"({"b":"\u12","k":"text"})"},
      {"lone high surrogate", R"({"b":"\ud83d","k":"text"})"},
      {"high surrogate and a letter", R"({"b":"\ud83dx","k":"text"})"},
      {"lone low surrogate", R"({"b":"\ude42","k":"text"})"},
      {"stray byte", "{\"b\":\"\xff\",\"k\":\"text\"}"},
      {"encoded surrogate", "{\"b\":\"\xed\xa0\x80\",\"k\":\"text\"}"},
      {"backslash before the closing quote", R"({"b":"\","k":"text"})"},
      {"file body not a multiple of four", R"({"b":"YWJ","k":"file","n":"x"})"},
      {"file body spare bits", R"({"b":"YWJ=","k":"file","n":"x"})"},
      {"file body padding inside", R"({"b":"YQ==YWJj","k":"file","n":"x"})"},
      {"file body url alphabet", R"({"b":"_w==","k":"file","n":"x"})"},
      {"file body with white space", R"({"b":"YWJj ","k":"file","n":"x"})"},
      {"file without a name", R"({"b":"YWJj","k":"file"})"},
      {"file name not closed", R"({"b":"YWJj","k":"file","n":"x})"},
      {"file name with a stray byte", "{\"b\":\"\",\"k\":\"file\",\"n\":\"\xc3\"}"},
      {"file and text tails at once", R"({"b":"QQ==","k":"file","n":"x","k":"text"})"},
      {"text with a file's shape inside", R"({"b":"QQ==","k":"file","n":"x"},"k":"text"})"},
  };
  for (const auto& [name, payload] : cases) {
    Bytes buffer = test::bytesOf(payload);
    const auto read = readPayload(buffer);
    ASSERT_FALSE(read) << name;
    EXPECT_EQ(read.error().kind, FailureKind::unreadableSecret) << name;
  }
}

// What the sender's side writes, the recipient's side reads back exactly:
// texts and files from buildPayload, through sealing, the fragment, the
// unwrapping and the opening in place.
TEST(RoundTrip, SealedPayloadsUnsealToWhatWasGiven) {
  test::TempDir dir;
  const std::string large(3 << 20, 'z');
  // 1,048,577 bytes leave two over after groups of three, so the base64 body of this file ends in
  // one padding character.
  const Bytes noise = test::noiseBytes((1 << 20) + 1, 7);
  struct Case {
    const char* name;
    std::string text;   // the input; a file when fileName is set
    std::string fileName;
    const char* passphrase;
  };
  const Case cases[] = {
      {"text", "  line one <b>&</b>\n\t\xe2\x80\xa8 \xf0\x9f\x99\x82 \\ \"end\"\n", "", ""},
      {"text behind a passphrase", "secret", "", "pass word"},
      {"large text", large, "", ""},
      {"binary file", std::string(noise.begin(), noise.end()), "noise.bin", ""},
      {"empty file with an odd name", "", "a \"b\" <c>.txt", "p"},
  };
  for (const Case& c : cases) {
    // A case with a file name is written to the directory and read by path; one without goes
    // through a pipe. The pipe is gone once the lambda returns, so the payload must by then hold
    // all of its text.
    Result<Payload> payload = [&] {
      if (!c.fileName.empty()) return buildPayload(dir.write(c.fileName, c.text));
      test::FedPipe pipe(c.text);
      return buildPayload("", pipe.readFd());
    }();
    ASSERT_TRUE(payload) << c.name << ": " << payload.error().message;
    // Not const, because the blob inside is later decrypted where it stands.
    auto sealed = sealPayload(std::move(*payload), c.passphrase, systemRandom(), kFewIterations);
    ASSERT_TRUE(sealed) << c.name;

    const auto fragment = parseKeyFragment(sealed->fragment.text());
    ASSERT_TRUE(fragment) << c.name << ": " << fragment.error().message;
    // An empty passphrase means none was given, and the fragment then has to be of the `k1` form.
    EXPECT_EQ(fragment->needsPassphrase(), *c.passphrase != '\0') << c.name;
    // A `k1` fragment carries the content key itself, which is copied out as the fragment is
    // const; a `p1` one yields it only through the passphrase.
    SecretBuffer key = fragment->needsPassphrase()
                           ? std::move(*unwrapContentKey(*fragment, c.passphrase, kFewIterations))
                           : SecretBuffer(fragment->contentKey.bytes());
    // `plain` and then `content->bytes` are views into the memory of `sealed->blob`, so `sealed`
    // must stay alive and unchanged until the last comparison below.
    const auto plain = unsealInPlace(key.bytes(), sealed->blob.bytes());
    ASSERT_TRUE(plain) << c.name << ": " << plain.error().message;
    const auto content = readPayload(*plain);
    ASSERT_TRUE(content) << c.name << ": " << content.error().message;
    EXPECT_EQ(content->kind,
              c.fileName.empty() ? SecretContent::Kind::text : SecretContent::Kind::file)
        << c.name;
    // EXPECT_TRUE again, so that a mismatch does not print megabytes of text.
    EXPECT_TRUE(textOf(content->bytes) == c.text) << c.name << ": the bytes differ";
    // The file was given by its path in the temporary directory, yet only its last component may
    // appear in the payload. For a text both sides are empty.
    EXPECT_EQ(content->name, c.fileName) << c.name;
  }
}

}  // namespace
}  // namespace vesk
