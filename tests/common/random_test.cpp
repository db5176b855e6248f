/*
 * Checks how fillRandom fills a buffer from a random system call, and when it turns to a device
 * file instead. A test loads a list of steps with script and passes scriptedCall, which plays one
 * step a call and hands out consecutive byte values, so a lost or repeated byte shows up in the
 * text. The steps, the call count and the next byte are globals, so script has to run before each
 * scripted fill. The last test uses the form without a call or a path.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <array>

#include "../support/temp_dir.hpp"
#include "common/system.hpp"

namespace vesk {
namespace {

// What the fake system call does on each call, in order.
struct Step {
  ssize_t result;  // bytes handed out (from 'a' upwards), or -1
  int error = 0;
};
std::vector<Step> gSteps;
std::size_t gCalls = 0;
std::uint8_t gNext = 'a';

ssize_t scriptedCall(void* buffer, std::size_t size, unsigned) {
  // Past the end of the script the call fails with EIO, which is not retried, so a fill that asks
  // too often ends in an error rather than a loop.
  const Step step = gCalls < gSteps.size() ? gSteps[gCalls] : Step{-1, EIO};
  ++gCalls;
  if (step.result < 0) {
    errno = step.error;
    return -1;
  }
  const auto count = std::min(size, static_cast<std::size_t>(step.result));
  for (std::size_t i = 0; i < count; ++i) static_cast<std::uint8_t*>(buffer)[i] = gNext++;
  return static_cast<ssize_t>(count);
}

void script(std::vector<Step> steps) {
  gSteps = std::move(steps);
  gCalls = 0;
  gNext = 'a';
}

TEST(RandomFill, ReadsOnAfterPartialFillsAndInterruptions) {
  // Three bytes give abc, two give de, and the step of 100 is cut to the five still wanted, fghij.
  // Each EINTR costs a call but no byte, hence five calls.
  script({{3}, {-1, EINTR}, {2}, {-1, EINTR}, {100}});
  std::array<std::uint8_t, 10> out{};
  const auto filled = fillRandom(out, scriptedCall, "/nonexistent");
  ASSERT_TRUE(filled) << filled.error().message;
  EXPECT_EQ(std::string(out.begin(), out.end()), "abcdefghij");
  EXPECT_EQ(gCalls, 5u);
}

TEST(RandomFill, FallsBackToTheDeviceOnlyWhereTheCallIsMissing) {
  test::TempDir dir;
  const std::string device = dir.write("urandom", "0123456789");
  const std::string shortDevice = dir.write("short", "01");
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string device;
    std::string expected;  // the bytes, or the whole failure line
    bool ok;
  };
  // After a partial fill the device supplies just the rest, read from its own start: a from the
  // call, then 012.
  const Case cases[] = {
      {"call missing: the device", {{-1, ENOSYS}}, device, "0123", true},
      {"call missing after a partial fill", {{1}, {-1, ENOSYS}}, device, "a012", true},
      {"call failing: no fallback", {{-1, EIO}}, device,
       "fatal error: could not read random data: input/output error", false},
      {"device missing", {{-1, ENOSYS}}, missing,
       "fatal error: could not read random data: open " + missing + ": no such file or directory",
       false},
      {"device ends early", {{-1, ENOSYS}}, shortDevice,
       "fatal error: could not read random data: unexpected end of " + shortDevice, false},
  };
  for (const Case& c : cases) {
    script(c.steps);
    std::array<std::uint8_t, 4> out{};
    const auto filled = fillRandom(out, scriptedCall, c.device.c_str());
    if (c.ok) {
      ASSERT_TRUE(filled) << c.name << ": " << filled.error().message;
      EXPECT_EQ(std::string(out.begin(), out.end()), c.expected) << c.name;
    } else {
      ASSERT_FALSE(filled) << c.name;
      EXPECT_EQ(filled.error().message, c.expected) << c.name;
      EXPECT_EQ(filled.error().kind, FailureKind::randomSource) << c.name;
    }
  }
}

TEST(SystemRandom, FillsLargeAndEmptyBuffers) {
  std::vector<std::uint8_t> large(1 << 20, 0);
  ASSERT_TRUE(fillRandom(large));
  // A megabyte of zeros from a working generator does not happen.
  EXPECT_NE(std::count(large.begin(), large.end(), 0), static_cast<long>(large.size()));
  EXPECT_TRUE(fillRandom(std::span<std::uint8_t>{}));
}

}  // namespace
}  // namespace vesk
