// Saving a secret: whole or not at all, mode 0600, and never over another
// file unless asked to. File names are reduced as the viewer reduces them;
// the shared vectors check that side by side, the cases here what only a
// file system needs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "../support/temp_dir.hpp"
#include "recipient/recipient.hpp"
#include "recipient/save.hpp"

namespace vesk {
namespace {

using saving::Claim;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string contentOf(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Every name in the folder: a temporary file left behind would show here.
std::vector<std::string> namesIn(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SafeFileName, FitsWhatFileSystemsTake) {
  const std::string wide(150, 'x');
  const std::string cjk = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "\xe6\x96\x87";  // 文, three bytes
    return s;
  }();
  const std::string name = safeFileName(cjk + ".txt");
  EXPECT_LE(name.size(), 255u);
  EXPECT_TRUE(name.starts_with("\xe6\x96\x87")) << name;
  EXPECT_TRUE(name.ends_with("\xe6\x96\x87.txt")) << name;
  EXPECT_NE(name.find("\xe2\x80\xa6"), std::string::npos) << "cut in the middle";
  EXPECT_EQ(safeFileName(wide), wide) << "150 characters stay whole";
  EXPECT_EQ(safeFileName("a/b\\c/\xe2\x80\x8b.."), "secret");
}

TEST(NumberedName, GoesBeforeTheLastExtension) {
  const std::tuple<const char*, int, const char*> cases[] = {
      {"report.pdf", 1, "report (1).pdf"},
      {"archive.tar.gz", 2, "archive.tar (2).gz"},
      {".profile", 1, ".profile (1)"},
      {"README", 3, "README (3)"},
      {"trailing.", 1, "trailing. (1)"},
  };
  for (const auto& [name, number, want] : cases) {
    EXPECT_EQ(saving::numberedName(name, number), want) << name;
  }
}

TEST(SaveFile, WritesWholeFilesWithMode0600) {
  test::TempDir dir;
  const mode_t oldMask = ::umask(0);
  const auto saved = saving::saveFile(dir.path().string(), "new.bin", bytesOf("abc"), Claim::exclusive);
  ::umask(oldMask);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, (dir.path() / "new.bin").string());
  EXPECT_EQ(contentOf(*saved), "abc");
  struct stat status {};
  ASSERT_EQ(::stat(saved->c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"new.bin"});
}

TEST(SaveFile, NeverReplacesUnlessAsked) {
  struct Case {
    const char* name;
    Claim claim;
    bool ok;
    std::vector<std::string> names;  // in the folder afterwards
    const char* existing;            // what the existing file then holds
  };
  const Case cases[] = {
      {"exclusive", Claim::exclusive, false, {"a.txt"}, "old"},
      {"next free name", Claim::nextFree, true, {"a (1).txt", "a (2).txt", "a.txt"}, "old"},
      {"replace", Claim::replace, true, {"a (1).txt", "a.txt"}, "new"},
  };
  for (const Case& c : cases) {
    test::TempDir dir;
    dir.write("a.txt", "old");
    if (c.claim != Claim::exclusive) dir.write("a (1).txt", "old too");
    const auto saved = saving::saveFile(dir.path().string(), "a.txt", bytesOf("new"), c.claim);
    EXPECT_EQ(saved.has_value(), c.ok) << c.name;
    EXPECT_EQ(namesIn(dir.path()), c.names) << c.name;
    EXPECT_EQ(contentOf(dir.path() / "a.txt"), c.existing) << c.name;
    if (saved) {
      EXPECT_EQ(contentOf(*saved), "new") << c.name;
    }
  }
}

TEST(SaveFile, LeavesNothingBehindWhenItCannotWrite) {
  test::TempDir dir;
  const auto missing = saving::saveFile((dir.path() / "no such folder").string(), "a.txt",
                                        bytesOf("x"), Claim::exclusive);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("no such file or directory"), std::string::npos)
      << missing.error().message;
  // A name that is a folder cannot take the file.
  std::filesystem::create_directory(dir.path() / "taken");
  const auto folder = saving::saveFile(dir.path().string(), "taken", bytesOf("x"), Claim::replace);
  ASSERT_FALSE(folder);
  EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"taken"});
}

}  // namespace
}  // namespace vesk
