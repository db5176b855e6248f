// What a person at a terminal reads from vesk-open: times in the local zone
// and UTC, or once where those are the same, and a prompt when the link is
// to be typed or pasted there.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "recipient/messages.hpp"
#include "recipient/recipient.hpp"

namespace vesk {
namespace {

// Sets TZ for one test and puts back what was there.
class LocalZone {
 public:
  LocalZone() {
    if (const char* zone = std::getenv("TZ")) saved_ = zone;
  }
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

  void set(const char* zone) {
    ::setenv("TZ", zone, 1);
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST(ShownTimes, LocalAndUtcOrOnceWhereTheyAreTheSame) {
  // POSIX zone rules, so that no zone database is needed.
  constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
  constexpr const char* kLondon = "GMT0BST,M3.5.0/1,M10.5.0";
  constexpr std::int64_t kWinter = 1'797'415'200;  // 2026-12-16 10:00:00 UTC
  constexpr std::int64_t kSummer = 1'784'116'800;  // 2026-07-15 12:00:00 UTC
  struct Case {
    const char* zone;
    std::int64_t seconds;
    const char* shown;
  };
  const Case cases[] = {
      {"UTC0", kWinter, "2026-12-16 10:00:00 UTC"},
      {kBerlin, kWinter, "2026-12-16 11:00:00 CET (2026-12-16 10:00:00 UTC)"},
      {kBerlin, kSummer, "2026-07-15 14:00:00 CEST (2026-07-15 12:00:00 UTC)"},
      // A zone that is UTC in winter only.
      {kLondon, kWinter, "2026-12-16 10:00:00 UTC"},
      {kLondon, kSummer, "2026-07-15 13:00:00 BST (2026-07-15 12:00:00 UTC)"},
  };
  LocalZone zone;
  for (const Case& c : cases) {
    zone.set(c.zone);
    EXPECT_EQ(open_messages::localAndUtc(c.seconds), c.shown) << c.zone;
  }
  zone.set("UTC0");
  EXPECT_EQ(open_messages::notYet(kWinter),
            "not available yet: it can be opened from 2026-12-16 10:00:00 UTC; no view was counted");
}

// The link is asked for only when it is read from standard input. The
// links here are damaged, so nothing is ever fetched.
TEST(LinkPrompt, OnlyWhenTheLinkComesFromStandardInput) {
  struct Case {
    const char* argument;
    std::size_t prompts;
  };
  const Case cases[] = {{"", 1}, {"-", 1}, {"https://h.invalid/s/short#k1.x", 0}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string line = "https://h.invalid/s/short#k1.x\n";
    ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fds[1]);
    std::vector<std::string> prompts;
    OpenSurroundings around;
    around.stdinFd = fds[0];
    around.askLink = [&prompts](std::string_view prompt) { prompts.emplace_back(prompt); };
    for (const OpenTask task : {OpenTask::open, OpenTask::status}) {
      OpenOptions options;
      options.task = task;
      options.link.assign(c.argument);
      const bool failed = task == OpenTask::open ? !runOpen(options, around).has_value()
                                                 : !runStatus(options, around).has_value();
      EXPECT_TRUE(failed) << c.argument;
    }
    ::close(fds[0]);
    EXPECT_EQ(prompts.size(), c.prompts * 2) << c.argument;
    for (const std::string& prompt : prompts) EXPECT_EQ(prompt, "Link: ");
  }
}

}  // namespace
}  // namespace vesk
