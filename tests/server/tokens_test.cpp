/*
 * Exercises reading a token file, from its text or its permissions to the check of a request
 * header. The parsing cases hand text straight to TokenSet::parse and judge the set by size() and
 * by presenting words to accepts() as a Bearer header. The mode cases write one real file and
 * change its permissions between calls to TokenSet::load. Failures are judged by the message,
 * which starts with the label given to parse or with the quoted path.
 */
#include "server/tokens.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace vesk::server {
namespace {

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

TEST(TokenFile, LinesThatAreTokens) {
  struct Case {
    std::string_view name;
    std::string_view contents;
    std::vector<std::string_view> accepted;
    std::vector<std::string_view> refused;
  };
  const Case cases[] = {
      {"one a line", "first\nsecond", {"first", "second"}, {"first\nsecond", ""}},
      {"trimmed, blank lines skipped", "\n  first \t\n\n\nsecond\n\n", {"first", "second"}, {" first ", ""}},
      {"lines ending in CR LF", "first\r\nsecond\r\n", {"first", "second"}, {"first\r"}},
      {"comments, indented ones too", "# made by openssl\n  # old: retired\nfirst\n", {"first"},
       {"# made by openssl", "made by openssl", "# old: retired"}},
      {"a # inside a token is part of it", "first#second\n", {"first#second"}, {"first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto set = TokenSet::parse(c.contents, "token file");
    ASSERT_TRUE(set) << set.error().message;
    // The count catches an extra token that no refused entry names, such as one made from a blank
    // line.
    EXPECT_EQ(set->size(), c.accepted.size());
    for (const auto token : c.accepted) EXPECT_TRUE(set->accepts(bearer(token))) << token;
    for (const auto token : c.refused) EXPECT_FALSE(set->accepts(bearer(token))) << token;
  }
}

TEST(TokenFile, AFileWithoutATokenIsRefused) {
  std::ifstream in(std::string(VESK_SOURCE_DIR) + "/deploy/tokens.example", std::ios::binary);
  const std::string example{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A path that fails to open leaves the string empty, and the loop below would no longer test the
  // shipped file.
  ASSERT_FALSE(example.empty());
  // The shipped example is all comments: none of its lines may become a
  // token that an upload could present.
  for (const std::string_view contents : {std::string_view(example), std::string_view("\n \r\n"),
                                          std::string_view("# only\n#comments")}) {
    const auto set = TokenSet::parse(contents, "token file \"x\"");
    ASSERT_FALSE(set) << contents;
    EXPECT_EQ(set.error().message, "token file \"x\": holds no token");
  }
}

TEST(TokenFile, ModesThatLetOthersInAreRefused) {
  const test::TempDir dir;
  const std::string path = dir.write("tokens", "the-token\n");
  struct Case {
    mode_t mode;
    bool loads;
  };
  // Only the group and other bits decide: 0640 & 077 is 040 and is refused, while 0700 & 077 is 0
  // and loads.
  const Case cases[] = {
      {0600, true}, {0400, true}, {0700, true},
      {0640, false}, {0620, false}, {0604, false}, {0602, false}, {0666, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode);
    // The mode is set explicitly, so the umask in force when the file was written has no effect.
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const auto set = TokenSet::load(path);
    EXPECT_EQ(static_cast<bool>(set), c.loads);
    if (set) {
      EXPECT_TRUE(set->accepts("Bearer the-token"));
    } else {
      EXPECT_TRUE(set.error().message.starts_with("token file \"" + path + "\": its mode 0"))
          << set.error().message;
      EXPECT_NE(set.error().message.find("chmod 600"), std::string::npos) << set.error().message;
      // The error may quote the path but not the file's content.
      EXPECT_EQ(set.error().message.find("the-token"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vesk::server
