/*
 * Feeds JSON upload bodies to UploadReader and checks the NewSecret or the Refusal that comes out.
 * Small helpers build a body around a base64 ciphertext, and read() drives the reader: feed()
 * takes the pieces in order and may refuse at any of them, then finish() gives the result. While
 * the blob grows, the reader asks a Grow callback for room, which a test can watch or deny. Many
 * texts run with several piece sizes, because where the cuts fall must not change the outcome.
 */
#include "server/api/upload_reader.hpp"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace vesk::server {
namespace {

// In order: 4 MiB of sealed blob (4 << 20 = 4194304 bytes), 3600 seconds of lifetime and 1000
// views. The refusal table depends on these values, with cases one past each: 4194305 bytes, 3601
// seconds and 1001 views.
constexpr UploadBounds kBounds{4u << 20, 3600, 1000};

// The standard fixes the output of mt19937 for a given seed, so the same size and seed give the
// same bytes on each run and a failure can be repeated. The cast keeps the low 8 bits of each
// number.
std::vector<std::uint8_t> bytesOf(std::size_t size, unsigned seed = 1) {
  std::vector<std::uint8_t> out(size);
  std::mt19937 generator(seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(generator());
  return out;
}

// The ciphertext is pasted between quotes without escaping, so a caller can pass JSON escapes in
// it. `rest` follows a comma and must hold at least one member for the body to be valid. As burn
// is already written here, naming it again in `rest` makes a duplicate.
std::string body(std::string_view ciphertext, std::string_view rest = R"("expires_in":60,"max_views":2)") {
  return R"({"available_in":0,"burn":false,"ciphertext":")" + std::string(ciphertext) + "\"," + std::string(rest) +
         "}";
}

// Flattens the chunks in order, so that comparing contents does not depend on where one chunk ends
// and the next begins.
std::vector<std::uint8_t> joined(const ChunkedBlob& blob) {
  std::vector<std::uint8_t> out;
  for (const auto& chunk : blob.chunks) out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

// Feeds `text` in pieces of `step` bytes (0: all at once) and finishes.
std::expected<NewSecret, Refusal> read(std::string_view text, std::size_t step = 0,
                                       UploadBounds bounds = kBounds, UploadReader::Grow grow = nullptr) {
  // Without a callback, room is always granted.
  if (!grow) grow = [](std::uint64_t) { return true; };
  UploadReader reader(bounds, grow);
  // One more than the length makes a single piece cover the whole text. For an empty text the loop
  // does not run at all, and finish() alone has to refuse it.
  if (step == 0) step = text.size() + 1;
  for (std::size_t at = 0; at < text.size(); at += step) {
    // The first refusal ends the read, and finish() is not called after it.
    if (auto refusal = reader.feed(text.substr(at, step))) return std::unexpected(*refusal);
  }
  return reader.finish();
}

TEST(UploadReader, ReadsTheClientsBodyInAnyPieces) {
  // 100 bytes are 33 groups of three and one byte over, so the encoding has 136 characters and
  // ends in two padding signs.
  const auto blob = bytesOf(100);
  const std::string text = body(encodeBase64(blob));
  // Step 1 cuts between all bytes. The odd steps drift against the base64 groups of four, so a
  // group is often split over two pieces and its first part has to be carried over.
  for (const std::size_t step : {0U, 1U, 2U, 3U, 5U, 7U, 64U}) {
    const auto got = read(text, step);
    ASSERT_TRUE(got) << "step " << step << ": " << got.error().message;
    EXPECT_EQ(joined(got->blob), blob) << "step " << step;
    EXPECT_EQ(got->availableIn, 0);
    EXPECT_EQ(got->expiresIn, 60);
    EXPECT_EQ(got->maxViews, 2);
    EXPECT_FALSE(got->burn);
  }
}

TEST(UploadReader, AcceptsWhatJsonAllows) {
  const auto blob = bytesOf(30);
  const std::string b64 = encodeBase64(blob);
  // "\/" and "\u0041"-style escapes stand for the characters themselves.
  std::string escaped = b64;
  const std::size_t slash = escaped.find('/');
  if (slash != std::string::npos) escaped.replace(slash, 1, "\\/");
  escaped.replace(0, 1, "\\u00" + std::string(1, "0123456789abcdef"[static_cast<unsigned char>(b64[0]) >> 4]) +
                            std::string(1, "0123456789abcdef"[static_cast<unsigned char>(b64[0]) & 15]));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"members in another order",
       R"({"max_views":2,"expires_in":60,"ciphertext":")" + b64 + R"(","burn":false,"available_in":0})"},
      {"white space everywhere",
       " \n{ \"available_in\" : 0 ,\t\"burn\":false , \"ciphertext\" : \"" + b64 +
           "\" , \"expires_in\" :60,\"max_views\": 2 }\r\n"},
      {"unknown members of every kind",
       body(b64, R"("expires_in":60,"x":{"a":[1,-2.5e+3,true,null,{"b":"\u00e9\ud83d\ude00"}]},"y":[],"z":{},)"
                 R"("max_views":2,"w":"\"quoted\" é 😀")")},
      {"escapes inside the ciphertext", body(escaped)},
      {"minus zero", R"({"available_in":-0,"burn":false,"ciphertext":")" + b64 +
                         R"(","expires_in":60,"max_views":2})"},
  };
  for (const auto& [name, text] : cases) {
    // Steps 1 and 3 also cut inside escapes, surrogate pairs and multi-byte characters, so the
    // reader's state has to survive a cut there.
    for (const std::size_t step : {0U, 1U, 3U}) {
      const auto got = read(text, step);
      ASSERT_TRUE(got) << name << ", step " << step << ": " << got.error().message;
      EXPECT_EQ(joined(got->blob), blob) << name;
      EXPECT_EQ(got->maxViews, 2) << name;
    }
  }
}

TEST(UploadReader, KeepsTheBlobInPiecesOfTheStoredSize) {
  // Two full chunks and a bit more than half of a third, so both the step to a new chunk and a
  // last chunk that is not full are covered.
  const auto blob = bytesOf(2 * kBlobChunkBytes + kBlobChunkBytes / 2 + 1, 7);
  // The callback receives the total capacity wanted, not the increase: one, two, then three
  // chunks. The third request is for a full chunk although the blob fills little more than half of
  // it.
  std::vector<std::uint64_t> asked;
  const auto got = read(body(encodeBase64(blob)), 65536, kBounds, [&](std::uint64_t capacity) {
    asked.push_back(capacity);
    return true;
  });
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->blob.chunks.size(), 3u);
  EXPECT_EQ(got->blob.chunks[0].size(), kBlobChunkBytes);
  EXPECT_EQ(got->blob.chunks[1].size(), kBlobChunkBytes);
  EXPECT_EQ(got->blob.chunks[2].size(), kBlobChunkBytes / 2 + 1);
  EXPECT_EQ(joined(got->blob), blob);
  // Room is asked for a piece at a time, never past the bound.
  EXPECT_EQ(asked, (std::vector<std::uint64_t>{kBlobChunkBytes, 2 * kBlobChunkBytes, 3 * kBlobChunkBytes}));
}

TEST(UploadReader, RefusesWithAReasonThatNamesTheFault) {
  const std::string b64 = encodeBase64(bytesOf(40));
  struct Case {
    std::string name;
    std::string text;
    int status;
    std::string code;
    std::string message;  // a regular expression
  };
  // The texts are built so that one fault decides. The two cases with unused bits would decode to
  // 28 and 29 bytes, more than the 27 refused as too short, so only the bits set in 'B' can be at
  // fault. 9223372036854775808 is one past the signed 64-bit range and is out of range, while
  // 9223372036854775807 can be read and meets the bound of 1000 instead. {"burn":1} shows that a
  // wrong type is reported before missing members are.
  const std::vector<Case> cases = {
      {"empty", "", 400, "bad_upload", "not valid JSON"},
      {"cut short", body(b64).substr(0, 30), 400, "bad_upload", "not valid JSON"},
      {"text after the object", body(b64) + " x", 400, "bad_upload", "not valid JSON \\(it goes wrong at byte"},
      {"two objects", body(b64) + body(b64), 400, "bad_upload", "not valid JSON"},
      {"trailing comma", body(b64, R"("expires_in":60,"max_views":2,)"), 400, "bad_upload", "not valid JSON"},
      {"bad escape", body(b64, R"("expires_in":60,"max_views":2,"x":"\q")"), 400, "bad_upload", "not valid JSON"},
      {"lone surrogate", body(b64, R"("expires_in":60,"max_views":2,"x":"\udc00")"), 400, "bad_upload", "JSON"},
      {"high surrogate alone", body(b64, R"("expires_in":60,"max_views":2,"x":"\ud800x")"), 400, "bad_upload", "JSON"},
      {"stray UTF-8 byte", body(b64, "\"expires_in\":60,\"max_views\":2,\"x\":\"\xff\""), 400, "bad_upload", "JSON"},
      {"overlong UTF-8", body(b64, "\"expires_in\":60,\"max_views\":2,\"x\":\"\xc0\xaf\""), 400, "bad_upload", "JSON"},
      {"encoded surrogate", body(b64, "\"expires_in\":60,\"max_views\":2,\"x\":\"\xed\xa0\x80\""), 400, "bad_upload",
       "JSON"},
      {"control character", body(b64, "\"expires_in\":60,\"max_views\":2,\"x\":\"\n\""), 400, "bad_upload", "JSON"},
      {"leading zero", body(b64, R"("expires_in":060,"max_views":2)"), 400, "bad_upload", "JSON"},
      {"bare minus", body(b64, R"("expires_in":-,"max_views":2)"), 400, "bad_upload", "JSON"},
      {"nesting too deep", body(b64, R"("expires_in":60,"max_views":2,"x":)" + std::string(80, '[') +
                                         std::string(80, ']')),
       400, "bad_upload", "JSON"},
      {"an array", "[1]", 400, "bad_upload", "must be a JSON object"},
      {"a string", "\"x\"", 400, "bad_upload", "must be a JSON object"},
      {"null", "null", 400, "bad_upload", "must be a JSON object"},
      {"a member twice", body(b64, R"("expires_in":60,"max_views":2,"burn":true)"), 400, "bad_upload",
       "names burn twice"},
      {"no ciphertext", R"({"available_in":0,"burn":false,"expires_in":60,"max_views":1})", 400, "bad_upload",
       "has no ciphertext"},
      {"no max_views", body(b64, R"("expires_in":60)"), 400, "bad_upload", "has no max_views"},
      {"views as a string", body(b64, R"("expires_in":60,"max_views":"2")"), 400, "bad_upload",
       "max_views must be a whole number"},
      {"views as a fraction", body(b64, R"("expires_in":60,"max_views":2.0)"), 400, "bad_upload",
       "max_views must be a whole number"},
      {"views with an exponent", body(b64, R"("expires_in":60,"max_views":1e3)"), 400, "bad_upload",
       "max_views must be a whole number"},
      {"views out of range", body(b64, R"("expires_in":60,"max_views":9223372036854775808)"), 400, "bad_upload",
       "max_views is out of range"},
      {"burn as a number", R"({"burn":1})", 400, "bad_upload", "burn must be true or false"},
      {"ciphertext as a number", R"({"ciphertext":12})", 400, "bad_upload", "ciphertext must be a string"},
      {"ciphertext as an object", R"({"ciphertext":{}})", 400, "bad_upload", "ciphertext must be a string"},
      {"not base64", body("%%%%"), 400, "bad_upload", "not valid base64"},
      {"url-safe alphabet", body("AAAA-_AA"), 400, "bad_upload", "not valid base64"},
      {"line break", body(b64.substr(0, 8) + "\\n" + b64.substr(8)), 400, "bad_upload", "not valid base64"},
      {"padding in the middle", body("AA==AAAA"), 400, "bad_upload", "not valid base64"},
      {"padding too early", body("A==="), 400, "bad_upload", "not valid base64"},
      {"incomplete group", body(b64.substr(0, b64.size() - 1)), 400, "bad_upload", "not valid base64"},
      {"unused bits set", body(std::string(36, 'A') + "AB=="), 400, "bad_upload", "not valid base64"},
      {"unused bits set, one pad", body(std::string(36, 'A') + "AAB="), 400, "bad_upload", "not valid base64"},
      {"too short", body(encodeBase64(bytesOf(27))), 400, "bad_upload", "too short to be a sealed secret"},
      {"no views", body(b64, R"("expires_in":60,"max_views":0)"), 400, "bad_upload", "max_views must be at least 1"},
      {"views past the service's bound", body(b64, R"("expires_in":60,"max_views":9223372036854775807)"), 400,
       "bad_upload", "max_views may be at most 1000 on this service \\(vesk -views\\)"},
      {"one view past the bound", body(b64, R"("expires_in":60,"max_views":1001)"), 400, "bad_upload",
       "max_views may be at most 1000"},
      {"no lifetime", body(b64, R"("expires_in":0,"max_views":1)"), 400, "bad_upload", "at least 1 second"},
      {"lifetime over the maximum", body(b64, R"("expires_in":3601,"max_views":1)"), 400, "bad_upload",
       "at most 3600 seconds \\(1 hour\\)"},
      {"negative delay", R"({"available_in":-1,"burn":false,"ciphertext":")" + b64 +
                             R"(","expires_in":60,"max_views":1})",
       400, "bad_upload", "available_in \\(vesk -at\\) must not be negative"},
      {"available at the expiry", R"({"available_in":60,"burn":false,"ciphertext":")" + b64 +
                                      R"(","expires_in":60,"max_views":1})",
       400, "bad_upload", "would expire before it becomes available"},
      {"over the size bound", body(encodeBase64(bytesOf(kBounds.maxBlobBytes + 1))), 413, "too_large",
       "more than 4 MiB once sealed; this service accepts at most 4 MiB"},
  };
  for (const Case& c : cases) {
    for (const std::size_t step : {0U, 1U}) {
      // Skips the byte-by-byte run of the oversized case, whose 4194305 bytes encode to 5592408
      // characters. The other texts are far below this length.
      if (step == 1 && c.text.size() > 100000) continue;
      const auto got = read(c.text, step);
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().status, c.status) << c.name;
      EXPECT_EQ(got.error().code, c.code) << c.name;
      // The pattern may match anywhere in the message, so "JSON" alone is enough, and literal
      // parentheses in a pattern need a backslash.
      EXPECT_TRUE(std::regex_search(got.error().message, std::regex(c.message)))
          << c.name << ": " << got.error().message;
    }
  }
}

TEST(UploadReader, RefusesAnOversizedBlobBeforeTheBodyEnds) {
  // A small bound of 1024 bytes, with the bound on views left at its default.
  UploadReader reader(UploadBounds{1024, 3600}, [](std::uint64_t) { return true; });
  // No refusal means that the reader wants more. The string is still open here, so the next piece
  // continues the ciphertext.
  EXPECT_FALSE(reader.feed(R"({"ciphertext":")"));
  const std::string b64 = encodeBase64(bytesOf(2000));
  // 1400 characters are 350 groups of four, or 1050 bytes, which is past 1024. The full encoding
  // has 2668 characters, so the refusal has to come while the string is open and before finish().
  const auto refusal = reader.feed(b64.substr(0, 1400));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 413);
  // Nothing beyond the bound was kept.
  EXPECT_LE(reader.blobBytes(), 1024u);
  // The refusal sticks: a caller that feeds another piece is refused again.
  EXPECT_TRUE(reader.feed("more"));
}

TEST(UploadReader, IsBusyWhenNoRoomIsGiven) {
  // 100 bytes are far below the size bound, so the denied room is the only reason to refuse. It is
  // reported as 503 and not as 413, because the blob itself is not too large.
  const auto got = read(body(encodeBase64(bytesOf(100))), 0, kBounds, [](std::uint64_t) { return false; });
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 503);
  EXPECT_EQ(got.error().code, "busy");
}

}  // namespace
}  // namespace vesk::server
