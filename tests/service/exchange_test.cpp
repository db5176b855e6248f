#include "service/exchange.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(RedirectTarget, ResolvesAgainstTheCurrentAddress) {
  struct Case {
    const char* current;
    const char* location;
    const char* target;
  };
  const Case cases[] = {
      {"http://h:8080/a/api/cli", "/x/api/cli", "http://h:8080/x/api/cli"},
      {"http://h/a/api/cli", "next", "http://h/a/api/next"},
      {"http://h/a/api/cli", "../b", "http://h/a/b"},
      {"http://h/a/api/cli", "?q=1", "http://h/a/api/cli?q=1"},
      {"http://h/a/api/cli", "//other:81/p", "http://other:81/p"},
      {"http://h/a/api/cli", "https://sub.h/p?x#f", "https://sub.h/p?x#f"},
      {"https://h/a", "HTTP://H2/p", "http://H2/p"},
      {"http://u:p@h/a", "/b", "http://u:p@h/b"},
      {"http://h/a", "http://v:q@g/b", "http://v:q@g/b"},
      // Resolution alone never refuses a scheme; sending does.
      {"http://h/a", "ftp://g/b", "ftp://g/b"},
      {"http://h/a", "/with space", "http://h/with%20space"},
  };
  for (const Case& c : cases) {
    const auto target = redirectTarget(c.current, c.location);
    ASSERT_TRUE(target.has_value()) << c.location << ": " << target.error().message;
    EXPECT_EQ(*target, c.target) << c.location;
  }
}

TEST(RedirectTarget, RefusesMalformedLocations) {
  const char* cases[] = {"http://[::1/x", "http://h:99999/", "http://h/\x01"};
  for (const char* location : cases) {
    EXPECT_FALSE(redirectTarget("http://h/a", location).has_value()) << location;
  }
}

}  // namespace
}  // namespace vesk
