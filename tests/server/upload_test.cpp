/*
 * Checks parseUpload, which takes a whole request body at once and returns either the decoded
 * upload or a status with a reason. request() puts a body together from raw JSON fragments, so a
 * case can spoil one member and leave the others valid. The limits and the smallest valid blob are
 * shared by the cases, which sit on both sides of each limit. The last tests cover the request
 * size allowed for a given blob limit, and how TokenSet reads tokens, matches headers and reports
 * failures.
 */
#include "server/upload.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/text.hpp"
#include "server/tokens.hpp"

namespace vesk::server {
namespace {

// 64 bytes of blob and 3600 seconds of lifetime. There is no bound on views here, so the largest
// 64-bit count is accepted below.
constexpr UploadLimits kLimits{64, 3600};

// All bytes are 7, so each full group of three encodes to "BwcH". The cases that cut or extend the
// encoding rely on this.
std::string base64Of(std::size_t size) { return encodeBase64(std::vector<std::uint8_t>(size, 7)); }

// The arguments are pasted in as JSON text, so a string has to bring its own quotes. This is what
// lets a case pass null or a quoted number.
std::string request(std::string_view availableIn, std::string_view burn, std::string_view ciphertext,
                    std::string_view expiresIn, std::string_view maxViews) {
  return R"({"available_in":)" + std::string(availableIn) + R"(,"burn":)" + std::string(burn) +
         R"(,"ciphertext":)" + std::string(ciphertext) + R"(,"expires_in":)" + std::string(expiresIn) +
         R"(,"max_views":)" + std::string(maxViews) + "}";
}

// 28 bytes is the shortest ciphertext accepted, as 27 is refused as too short. The quotes are part
// of the value.
const std::string kBlob = "\"" + base64Of(28) + "\"";

TEST(ParseUpload, TakesTheClientsRequest) {
  const auto got = parseUpload(request("5", "true", kBlob, "3600", "2"), kLimits);
  ASSERT_TRUE(got) << got.error().reason;
  EXPECT_EQ(got->blob, std::vector<std::uint8_t>(28, 7));
  EXPECT_EQ(got->availableIn, 5);
  EXPECT_EQ(got->expiresIn, 3600);
  EXPECT_EQ(got->maxViews, 2);
  EXPECT_TRUE(got->burn);
}

TEST(ParseUpload, IgnoresOrderWhiteSpaceAndExtraMembers) {
  const std::string body = " {\"max_views\": 1, \"extra\": [1], \"expires_in\": 60, \"ciphertext\": " + kBlob +
                           ", \"burn\": false, \"available_in\": 0}\n";
  const auto got = parseUpload(body, kLimits);
  ASSERT_TRUE(got) << got.error().reason;
  EXPECT_FALSE(got->burn);
}

TEST(ParseUpload, AcceptsTheEdgesOfEveryLimit) {
  const auto largest = "\"" + base64Of(64) + "\"";
  EXPECT_TRUE(parseUpload(request("0", "false", largest, "3600", "1"), kLimits));
  // The delay must be less than the lifetime, so 3599 is the largest that fits 3600. The view
  // count is the largest signed 64-bit number, and one more is refused below as out of range.
  EXPECT_TRUE(parseUpload(request("3599", "false", kBlob, "3600", "9223372036854775807"), kLimits));
  EXPECT_TRUE(parseUpload(request("0", "false", kBlob, "1", "1"), kLimits));
}

TEST(ParseUpload, Refusals) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reason;
  };
  // Several ciphertexts are wrong in one respect only. 29 bytes encode to 40 characters, and
  // cutting them to 38 leaves a final "Bw" that holds one whole byte, so only the padding is
  // missing. "Bwd=" differs from the correct "Bwc=" in the two bits that no byte uses. The line
  // break is a JSON escape, so the JSON is valid and the base64 check has to refuse it.
  const std::vector<Case> cases = {
      {"empty body", "", 400, "malformed json"},
      {"not json", "available_in=0", 400, "malformed json"},
      {"trailing text", request("0", "false", kBlob, "60", "1") + "x", 400, "malformed json"},
      {"array", "[]", 400, "the request must be a json object"},
      {"missing member", R"({"available_in":0,"burn":false,"expires_in":60,"max_views":1})", 400,
       "missing member ciphertext"},
      {"quoted number", request("0", "false", kBlob, "\"60\"", "1"), 400, "expires_in must be a whole number"},
      {"fraction", request("0", "false", kBlob, "60", "1.5"), 400, "max_views must be a whole number"},
      {"exponent", request("1e2", "false", kBlob, "60", "1"), 400, "available_in must be a whole number"},
      {"beyond 64 bits", request("0", "false", kBlob, "60", "9223372036854775808"), 400,
       "max_views is out of range"},
      {"burn as number", request("0", "1", kBlob, "60", "1"), 400, "burn must be true or false"},
      {"ciphertext not string", request("0", "false", "null", "60", "1"), 400, "ciphertext must be a string"},
      {"base64url alphabet", request("0", "false", "\"" + std::string(40, '_') + "\"", "60", "1"), 400,
       "ciphertext is not valid base64"},
      {"unpadded", request("0", "false", "\"" + base64Of(29).substr(0, 38) + "\"", "60", "1"), 400,
       "ciphertext is not valid base64"},
      {"left-over bits set", request("0", "false", "\"" + base64Of(27) + "Bwd=\"", "60", "1"), 400,
       "ciphertext is not valid base64"},
      {"line break", request("0", "false", "\"" + base64Of(30).insert(20, "\\n") + "\"", "60", "1"), 400,
       "ciphertext is not valid base64"},
      {"27 bytes", request("0", "false", "\"" + base64Of(27) + "\"", "60", "1"), 400,
       "ciphertext is too short to be a sealed secret"},
      {"empty ciphertext", request("0", "false", "\"\"", "60", "1"), 400,
       "ciphertext is too short to be a sealed secret"},
      {"one byte over", request("0", "false", "\"" + base64Of(65) + "\"", "60", "1"), 413,
       "the secret is larger than this service's limit of 64 bytes"},
      {"far over", request("0", "false", "\"" + base64Of(1000) + "\"", "60", "1"), 413,
       "the secret is larger than this service's limit of 64 bytes"},
      {"no views", request("0", "false", kBlob, "60", "0"), 400, "max_views must be at least 1"},
      {"negative views", request("0", "false", kBlob, "60", "-3"), 400, "max_views must be at least 1"},
      {"zero lifetime", request("0", "false", kBlob, "0", "1"), 400, "expires_in must be at least 1 second"},
      {"negative lifetime", request("0", "false", kBlob, "-60", "1"), 400,
       "expires_in must be at least 1 second"},
      {"lifetime over", request("0", "false", kBlob, "3601", "1"), 400,
       "expires_in exceeds this service's maximum of 3600 seconds"},
      {"negative delay", request("-1", "false", kBlob, "60", "1"), 400, "available_in must not be negative"},
      {"delay at lifetime", request("60", "false", kBlob, "60", "1"), 400,
       "available_in must be less than expires_in"},
  };
  for (const auto& c : cases) {
    const auto got = parseUpload(c.body, kLimits);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().status, c.status) << c.name;
    // The reason is compared in full, so a change of wording in parseUpload has to be made here
    // too.
    EXPECT_EQ(got.error().reason, c.reason) << c.name;
  }
}

TEST(MaxRequestBytes, LeavesRoomForTheLargestRequest) {
  // 64 bytes encode to 88 characters and the view count has 19 digits. The allowance must cover
  // both as well as the member names and punctuation.
  const std::string largest = request("0", "false", "\"" + base64Of(64) + "\"", "3600", "9223372036854775807");
  EXPECT_LE(largest.size(), maxRequestBytes(64));
}

TEST(TokenSet, ReadsOneTrimmedTokenPerLine) {
  // Mixes a CR LF ending, an empty line, a line of blanks only and a last line without a line
  // feed. Three tokens must remain.
  const auto set = TokenSet::parse("  alpha \r\n\n\tbeta\n   \ngamma", "token file");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->size(), 3u);
  struct Case {
    std::string_view header;
    bool accepted;
  };
  // The scheme matches in any case, exactly one space follows it, and the rest must equal a whole
  // token. So the prefix "alph", the longer "alphaa" and a second space are all refused.
  const std::vector<Case> cases = {
      {"Bearer alpha", true}, {"bearer beta", true},  {"BEARER gamma", true},
      {"Bearer alph", false}, {"Bearer alphaa", false}, {"Bearer  alpha", false},
      {"Bearer ", false},     {"Basic alpha", false},  {"alpha", false},
      {"", false},            {"Bearer", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set->accepts(c.header), c.accepted) << c.header;
}

TEST(TokenSet, AFileWithoutTokensIsRefused) {
  const auto set = TokenSet::parse(" \n\t\n", "token file \"t\"");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "token file \"t\": holds no token");
  // load() puts the quoted path in front of the system's own error text, so this path must not
  // exist where the test runs.
  const auto missing = TokenSet::load("/nonexistent-vesk-token-file");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "token file \"/nonexistent-vesk-token-file\": No such file or directory");
}

}  // namespace
}  // namespace vesk::server
