// Whole buffers written to descriptors, and whole secret files read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/system.hpp"

namespace vesk {
namespace {

// More than a pipe holds at once, so that the writes come back short and
// the rest has to follow.
TEST(WriteAll, WritesEverythingThroughShortWrites) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  std::vector<std::uint8_t> bytes(1 << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);

  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    std::uint8_t chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(readEnd.get(), chunk, sizeof chunk)) > 0) {
      received.insert(received.end(), chunk, chunk + got);
    }
  });
  const auto written = writeAll(writeEnd.get(), bytes);
  writeEnd.reset();
  reader.join();
  EXPECT_TRUE(written.has_value());
  EXPECT_EQ(received, bytes);
}

TEST(WriteAll, GivesTheErrorNumberOfARefusal) {
  const UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(readOnly);
  const auto written = writeAll(readOnly.get(), std::string_view("x"));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), EBADF);
}

// A token file's bound, where reading grows its room, and what cannot be
// read: the bytes whole up to the bound, EFBIG one past it, the error number
// otherwise, and nothing left in the buffer after a failure.
TEST(ReadSecretFile, ReadsWholeWithinItsBoundAndNothingElse) {
  const auto dir = std::filesystem::temp_directory_path() / ("vesk-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto fileOf = [&](std::size_t size) {
    const auto path = (dir / std::to_string(size)).string();
    std::ofstream(path, std::ios::binary) << std::string(size, 'k');
    return path;
  };
  struct Case {
    std::string path;
    std::size_t limit;
    int error;  // 0: read whole
    std::size_t size;
  };
  const Case cases[] = {
      {fileOf(0), 10, 0, 0},
      {fileOf(4096), 4096, 0, 4096},        // exactly the bound
      {fileOf(8192), 8192, 0, 8192},        // past the first room
      {fileOf(4097), 4096, EFBIG, 0},       // one past the bound
      {fileOf(100'000), SIZE_MAX, 0, 100'000},
      {(dir / "missing").string(), 10, ENOENT, 0},
      {dir.string(), 10, EISDIR, 0},
  };
  for (const auto& c : cases) {
    SecretBuffer out("left over");
    const auto read = readSecretFile(c.path, out, c.limit);
    if (c.error == 0) {
      ASSERT_TRUE(read.has_value()) << c.path;
      EXPECT_EQ(out.text(), std::string(c.size, 'k')) << c.path;
    } else {
      ASSERT_FALSE(read.has_value()) << c.path;
      EXPECT_EQ(read.error(), c.error) << c.path;
      EXPECT_TRUE(out.empty()) << c.path;
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vesk
