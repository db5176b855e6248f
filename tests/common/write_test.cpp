/*
 * Checks that writeAll delivers a whole buffer through a pipe that takes it in pieces, and that a
 * refused write comes back as its errno value.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
  // Drains the pipe while this thread writes; with no reader the write would block for good once
  // the pipe is full.
  std::thread reader([&] {
    std::uint8_t chunk[4096];
    ssize_t got = 0;
    while ((got = ::read(readEnd.get(), chunk, sizeof chunk)) > 0) {
      received.insert(received.end(), chunk, chunk + got);
    }
  });
  const auto written = writeAll(writeEnd.get(), bytes);
  // Has to come before the join: read returns 0 only when the write end is closed, so the reader
  // would otherwise never finish.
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

}  // namespace
}  // namespace vesk
