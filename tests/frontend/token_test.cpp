// The bearer-token lookup and the lexical path cleaning it uses.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../support/freed_watch.hpp"
#include "common/text.hpp"
#include "frontend/token.hpp"

namespace vesk {
namespace {

namespace fs = std::filesystem;

// A temporary directory laid out as a home: <root>/home/.config/vesk/ ready
// for a token file. <root>/link points at <root>/deep/dir, and the file under
// <root>/deep/home holds another token, so that a lookup that resolved
// "link/.." on the file system instead of lexically reads the wrong one.
class TokenFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vesk-token-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home/.config/vesk");
    fs::create_directories(root_ / "deep/dir");
    fs::create_directories(root_ / "deep/home/.config/vesk");
    fs::create_directory_symlink(root_ / "deep/dir", root_ / "link");
    write(root_ / "deep/home/.config/vesk/token", "physical");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(tokenPath(), fs::perms::owner_all, ignored);
    fs::remove_all(root_, ignored);
  }

  static void write(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  fs::path tokenPath() const { return root_ / "home/.config/vesk/token"; }
  // "@" in a home text stands for the temporary root.
  std::string expand(std::string_view home) const {
    std::string out;
    for (char c : home) out += c == '@' ? root_.string() : std::string(1, c);
    return out;
  }

  fs::path root_;
};

struct EnvRecorder {
  std::map<std::string, std::string> values;
  std::vector<std::string> asked;
  EnvLookup lookup() {
    return [this](const char* name) {
      asked.emplace_back(name);
      const auto it = values.find(name);
      return it == values.end() ? std::string() : it->second;
    };
  }
};

TEST_F(TokenFiles, SourcesAndPrecedence) {
  constexpr std::string_view kDirectory = "\x01directory";
  struct Case {
    const char* name;
    std::string_view option;
    std::optional<std::string_view> veskToken;
    std::optional<std::string_view> home;  // "@" is the temporary root
    std::optional<std::string_view> file;  // content of home/.config/vesk/token
    std::string_view want;
  };
  const Case cases[] = {
      {"nothing anywhere", "", std::nullopt, std::nullopt, std::nullopt, ""},
      {"option untrimmed wins over env and file", " opt ", "env", "@/home", "file", " opt "},
      {"env trimmed wins over file", "", "env\n", "@/home", "file", "env"},
      {"env keeps inner white space", "", " a b\nc ", "@/home", std::nullopt, "a b\nc"},
      {"env of blanks falls through to file", "", "   ", "@/home", "file\n", "file"},
      {"env loses U+00A0 and U+3000", "", "env\xc2\xa0\xe3\x80\x80", std::nullopt, std::nullopt,
       "env"},
      {"env keeps U+200B and U+FEFF", "", "\xef\xbb\xbf" "env\xe2\x80\x8b", std::nullopt,
       std::nullopt, "\xef\xbb\xbf" "env\xe2\x80\x8b"},
      {"env keeps a stray byte", "", "env\xff ", std::nullopt, std::nullopt, "env\xff"},
      {"file with CRLF", "", std::nullopt, "@/home", "file\r\n", "file"},
      {"file of two lines", "", std::nullopt, "@/home", "one\ntwo\n", "one\ntwo"},
      {"file keeps byte-order mark", "", std::nullopt, "@/home", "\xef\xbb\xbf" "file\n",
       "\xef\xbb\xbf" "file"},
      {"file keeps U+200B", "", std::nullopt, "@/home", "file\xe2\x80\x8b", "file\xe2\x80\x8b"},
      {"file loses U+2028 and U+0085", "", std::nullopt, "@/home", "\xe2\x80\xa8" "file\xc2\x85",
       "file"},
      {"file with a NUL byte", "", std::nullopt, "@/home", std::string_view("a\0b\n", 4),
       std::string_view("a\0b", 3)},
      {"empty file", "", std::nullopt, "@/home", "", ""},
      {"blank file", "", std::nullopt, "@/home", " \n\t\n", ""},
      {"missing file", "", std::nullopt, "@/home", std::nullopt, ""},
      {"file is a directory", "", std::nullopt, "@/home", kDirectory, ""},
      {"home unset", "", std::nullopt, std::nullopt, "file", ""},
      {"home empty", "", std::nullopt, "", "file", ""},
      {"home with trailing slashes", "", std::nullopt, "@/home//", "file", "file"},
      {"home with dot elements", "", std::nullopt, "@/./home/.", "file", "file"},
      {"home through a missing directory and ..", "", std::nullopt, "@/missing/../home", "file",
       "file"},
      {"home .. is lexical, not through the link", "", std::nullopt, "@/link/../home", "file",
       "file"},
      {"home not trimmed", "", std::nullopt, " @/home", "file", ""},
      {"relative home", "", std::nullopt, "home", "file", "file"},
  };

  const fs::path cwd = fs::current_path();
  // A relative home is read relative to the current directory.
  fs::current_path(root_);
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove_all(tokenPath(), ignored);
    if (c.file == kDirectory) {
      fs::create_directory(tokenPath());
    } else if (c.file) {
      write(tokenPath(), *c.file);
    }
    EnvRecorder env;
    if (c.veskToken) env.values["VESK_TOKEN"] = *c.veskToken;
    if (c.home) env.values["HOME"] = expand(*c.home);

    EXPECT_EQ(bearerToken(c.option, env.lookup()), c.want) << c.name;
    if (!c.option.empty()) {
      EXPECT_TRUE(env.asked.empty()) << c.name << ": the environment was read";
    }
  }
  fs::current_path(cwd);
}

TEST_F(TokenFiles, RootHomeReadsTheFileUnderRoot) {
  if (fs::exists("/.config/vesk/token")) GTEST_SKIP() << "this machine has /.config/vesk/token";
  EnvRecorder env;
  env.values["HOME"] = "/";
  EXPECT_EQ(loadToken(env.lookup()), "");
}

TEST_F(TokenFiles, UnreadableFileGivesNoToken) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: mode 000 does not stop reading";
  write(tokenPath(), "file");
  fs::permissions(tokenPath(), fs::perms::none);
  EnvRecorder env;
  env.values["HOME"] = (root_ / "home").string();
  EXPECT_EQ(loadToken(env.lookup()), "");
}

// The token is read and trimmed in place: no block freed on the way holds
// it, from the environment or from a file larger than the first read.
TEST_F(TokenFiles, NoFreedMemoryHoldsTheToken) {
  const std::string token = "tok-" + std::string(9000, 'k') + "-end";
  const std::string_view marker = std::string_view(token).substr(0, 24);
  write(tokenPath(), "\t" + token + "\r\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {"VESK_TOKEN", {{"VESK_TOKEN", "  " + token + "\n"}}},
      {"token file", {{"HOME", (root_ / "home").string()}}},
  };
  for (const Case& c : cases) {
    EnvRecorder env;
    env.values = c.env;
    std::string got;
    {
      const test::FreedWatch watch(marker);
      got = loadToken(env.lookup());
      EXPECT_EQ(watch.hits(), 0u) << c.name;
    }
    EXPECT_TRUE(got == token) << c.name;
  }
}

TEST(CleanPath, Lexical) {
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  const Case cases[] = {
      {"/.config/vesk/token", "/.config/vesk/token"},
      {"//.config/vesk/token", "/.config/vesk/token"},
      {"/home/u//.config/vesk/token", "/home/u/.config/vesk/token"},
      {"/home/u/../v/.config/vesk/token", "/home/v/.config/vesk/token"},
      {"/home/./u/./.config", "/home/u/.config"},
      {"/../x", "/x"},
      {"/a/../../x", "/x"},
      {"u/.config/vesk/token", "u/.config/vesk/token"},
      {"../u/.config", "../u/.config"},
      {"../../u", "../../u"},
      {"a/../../u", "../u"},
      {"a/b/../../..", ".."},
      {"./u", "u"},
      {"a/b/", "a/b"},
      {"/", "/"},
      {"//", "/"},
      {"/..", "/"},
      {"", "."},
      {".", "."},
      {"a/..", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanPath(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace vesk
