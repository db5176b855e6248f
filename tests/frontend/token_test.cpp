// The bearer-token lookup and the lexical path cleaning it uses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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
    return [this](const char* name) -> std::string_view {
      asked.emplace_back(name);
      const auto it = values.find(name);
      return it == values.end() ? std::string_view() : std::string_view(it->second);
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

    EXPECT_EQ(bearerToken(c.option, env.lookup()).text(), c.want) << c.name;
    if (!c.option.empty()) {
      EXPECT_TRUE(env.asked.empty()) << c.name << ": the environment was read";
    }
  }
  fs::current_path(cwd);
}

// How a lookup in a child process went: the token it found, or why the
// child could not be set up.
struct ChildLookup {
  bool ran = false;
  std::string token;
  std::string why;
};

// Runs loadToken with HOME set to `home` in a forked child, after `prepare`
// has changed what the child may see or do; `prepare` returns why it failed,
// or nothing. The token comes back through a pipe.
ChildLookup lookUpInChild(const std::string& home,
                          const std::function<std::string()>& prepare) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {false, "", "pipe failed"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    const std::string why = prepare();
    std::string report = why.empty() ? "1" : "0" + why;
    if (why.empty()) {
      EnvRecorder env;
      env.values["HOME"] = home;
      report += loadToken(env.lookup()).text();
    }
    const bool written = ::write(fds[1], report.data(), report.size()) ==
                         static_cast<ssize_t>(report.size());
    // _exit: the child must not run the parent's exit handlers or tests.
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    report.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0 || report.empty()) {
    return {false, "", "the child did not report"};
  }
  if (report[0] == '0') return {false, "", report.substr(1)};
  return {true, report.substr(1), ""};
}

// With HOME "/" the token file is /.config/vesk/token. The lookup runs in a
// child whose root directory is a scratch tree holding that file, so the
// token can only come from exactly there.
TEST_F(TokenFiles, RootHomeReadsTheFileUnderRoot) {
  const fs::path newRoot = root_ / "root";
  fs::create_directories(newRoot / ".config/vesk");
  write(newRoot / ".config/vesk/token", " root-token\n");
  const ChildLookup got = lookUpInChild("/", [&newRoot]() -> std::string {
    // Without root, a user namespace of its own grants the child chroot.
    if (::geteuid() != 0 && ::unshare(CLONE_NEWUSER) != 0) {
      return std::string("unshare: ") + std::strerror(errno);
    }
    if (::chroot(newRoot.c_str()) != 0 || ::chdir("/") != 0) {
      return std::string("chroot: ") + std::strerror(errno);
    }
    return {};
  });
  if (!got.ran) GTEST_SKIP() << "cannot give the lookup a root of its own: " << got.why;
  EXPECT_EQ(got.token, "root-token");
}

// Only the file's own mode may stop the read: every directory on the way is
// open to all, and the same child reads the file once it is made readable.
// Mode 000 stops nothing for root, so the child drops to an unprivileged
// user before the lookup.
TEST_F(TokenFiles, UnreadableFileGivesNoToken) {
  for (const fs::path& dir : {root_, root_ / "home", root_ / "home/.config", root_ / "home/.config/vesk"}) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  }
  write(tokenPath(), "file");
  const auto unprivileged = []() -> std::string {
    if (::geteuid() != 0) return {};
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      return std::string("dropping privileges: ") + std::strerror(errno);
    }
    return {};
  };
  const std::string home = (root_ / "home").string();

  fs::permissions(tokenPath(), fs::perms::none);
  const ChildLookup denied = lookUpInChild(home, unprivileged);
  ASSERT_TRUE(denied.ran) << denied.why;
  EXPECT_EQ(denied.token, "");

  fs::permissions(tokenPath(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const ChildLookup allowed = lookUpInChild(home, unprivileged);
  ASSERT_TRUE(allowed.ran) << allowed.why;
  EXPECT_EQ(allowed.token, "file") << "the child cannot reach the file even when it may read it";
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
    SecretBuffer got;
    {
      const test::FreedWatch watch(marker);
      got = loadToken(env.lookup());
      EXPECT_EQ(watch.hits(), 0u) << c.name;
    }
    EXPECT_TRUE(got.text() == token) << c.name;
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
