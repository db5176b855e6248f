#include "service/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(Messages, ServiceTextReachesTheUserHarmless) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"refusal trims unicode white space", refusalFailure("404 Not Found", "\xe2\x80\x83 gone\n"),
       "server: 404 Not Found: gone"},
      {"refusal with empty body", refusalFailure("500 Internal Server Error", ""),
       "server: 500 Internal Server Error: "},
      {"refusal keeps inner line feeds", refusalFailure("400 Bad", "a\nb\n"), "server: 400 Bad: a\nb"},
      {"refusal escapes controls", refusalFailure("200 \x1b]0;x", "\x1b[2J"),
       "server: 200 \\x1b]0;x: \\x1b[2J"},
      {"unexpected answer untrimmed", unexpectedAnswerFailure(" {\"id\":\"\"}\n"),
       "unexpected server response:  {\"id\":\"\"}\n"},
      {"unexpected answer escapes controls", unexpectedAnswerFailure("{\"id\":\"\\u001b\"}\x1b"),
       "unexpected server response: {\"id\":\"\\u001b\"}\\x1b"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace vesk
