#include "service/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(Messages, HarmlessText) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"plain text", "nope", "nope"},
      {"tab and line feed stay", "a\tb\nc", "a\tb\nc"},
      {"escape sequence", "\x1b[31mred", "\\x1b[31mred"},
      {"carriage return", "a\rb", "a\\x0db"},
      {"bell, nul and del", std::string("\a\0\x7f", 3), "\\x07\\x00\\x7f"},
      {"c1 control as utf-8", "\xc2\x9b" "2J", "\\u009b2J"},
      {"stray c1 byte", "\x9b" "2J", "\\x9b2J"},
      {"other stray byte kept", "\xff", "\xff"},
      {"printable non-ascii kept", "\xc3\xa9\xe2\x82\xac\xc2\xa0", "\xc3\xa9\xe2\x82\xac\xc2\xa0"},
  };
  for (const Case& c : cases) EXPECT_EQ(harmlessText(c.text), c.shown) << c.name;
}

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

TEST(Messages, TransportAndAddressFailures) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"password masked", transportFailure("Post", "http://u:pw@h/api/cli", "refused"),
       "Post \"http://u:***@h/api/cli\": refused"},
      {"address in quoted form", transportFailure("Get", "http://h/a\"b", "x"),
       "Get \"http://h/a\\\"b\": x"},
      {"cause made harmless", transportFailure("Post", "http://h/", "weird \x1b[2J reply"),
       "Post \"http://h/\": weird \\x1b[2J reply"},
      {"address failure", addressFailure("http://u:pw@h:x/api/cli", "invalid port"),
       "parse \"http://u:***@h:x/api/cli\": invalid port"},
      {"control character quoted", addressFailure("http://h/\n", "c"),
       "parse \"http://h/\\n\": c"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace vesk
