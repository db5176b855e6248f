/*
 * Checks the exact text that transportFailure and addressFailure build from an address and a
 * cause, using one table of input and expected strings.
 */
#include "transport/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(Messages, TransportAndAddressFailures) {
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  // Passwords become ***, but the user name stays; "h:x" shows masking must work even when the
  // port is not numeric.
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
  // EXPECT_EQ does not stop the test, so later rows still run; the name identifies the failing
  // one.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

}  // namespace
}  // namespace vesk
