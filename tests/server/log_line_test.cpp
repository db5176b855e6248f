#include "server/log_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vesk::server {
namespace {

constexpr std::int64_t kTime = 1'797'578'401'123;  // 2026-12-18T07:20:01.123Z

TEST(LogLine, TimeLevelSubjectThenTheWordsInTheirColumns) {
  struct Case {
    std::int64_t millis;
    LogLevel level;
    LogSubject subject;
    std::string_view words;
    std::string_view line;
  };
  const Case cases[] = {
      {kTime, LogLevel::info, LogSubject::request, "POST /vesk/api/cli 201 52 1.3ms",
       "2026-12-18T07:20:01.123Z info  request   POST /vesk/api/cli 201 52 1.3ms"},
      {kTime, LogLevel::error, LogSubject::storage, "database vesk.db: disk I/O error",
       "2026-12-18T07:20:01.123Z error storage   database vesk.db: disk I/O error"},
      {kTime, LogLevel::warn, LogSubject::memory, "the memory for secrets is not locked",
       "2026-12-18T07:20:01.123Z warn  memory    the memory for secrets is not locked"},
      {kTime, LogLevel::error, LogSubject::readiness, "timed out",
       "2026-12-18T07:20:01.123Z error readiness timed out"},
      {7, LogLevel::info, LogSubject::stop, "stopped", "1970-01-01T00:00:00.007Z info  stop      stopped"},
      {kTime, LogLevel::info, LogSubject::sweep, "", "2026-12-18T07:20:01.123Z info  sweep     "},
      // Bytes past ASCII (a path in another script) are words like any.
      {kTime, LogLevel::error, LogSubject::reload, "token file \"/etc/vesk/jetons-é\": holds no token",
       "2026-12-18T07:20:01.123Z error reload    token file \"/etc/vesk/jetons-é\": holds no token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(formatLogLine(c.millis, c.level, c.subject, c.words), c.line);
  }
}

TEST(LogLine, WordsCannotEndTheLineOrForgeAnother) {
  struct Case {
    std::string_view words;
    std::string_view shown;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"a\n2026-12-18T07:20:01.123Z info  reload    token file read again",
       "a\\x0a2026-12-18T07:20:01.123Z info  reload    token file read again"},
      {"over\rwritten", "over\\x0dwritten"},
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {"tab\tand nul\0end"sv, "tab\\x09and nul\\x00end"},
      {"delete\x7f", "delete\\x7f"},
  };
  for (const Case& c : cases) {
    const std::string line = formatLogLine(kTime, LogLevel::error, LogSubject::storage, c.words);
    EXPECT_EQ(line, "2026-12-18T07:20:01.123Z error storage   " + std::string(c.shown));
    for (const char byte : line) {
      EXPECT_FALSE(static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) << line;
    }
  }
}

}  // namespace
}  // namespace vesk::server
