#include "transport/address.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vesk {
namespace {

TEST(Address, PasswordMasking) {
  struct Case {
    const char* address;
    const char* masked;
  };
  const Case cases[] = {
      {"http://u:secret@h/api/cli", "http://u:***@h/api/cli"},
      {"http://u:@h/", "http://u:***@h/"},
      {"http://u:p@ss:w@h/", "http://u:***@h/"},
      {"http://u@h/", "http://u@h/"},
      {"http://h:80/a:b@c", "http://h:80/a:b@c"},
      {"/api/cli", "/api/cli"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskedPassword(c.address), c.masked) << c.address;
}

TEST(Address, HostAndUserInfo) {
  struct Case {
    const char* address;
    const char* host;
    bool hasUserInfo;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"http://Example.COM:80/x", "example.com", false, "", ""},
      {"https://u%40x:p%3Aw@h/", "h", true, "u@x", "p:w"},
      {"http://u@[::1]:8080/", "::1", true, "u", ""},
      {"http://[fe80::1]/", "fe80::1", false, "", ""},
      {"http:///x", "", false, "", ""},
      {"/api/cli", "", false, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostName(c.address), c.host) << c.address;
    const auto info = userInfoOf(c.address);
    ASSERT_EQ(info.has_value(), c.hasUserInfo) << c.address;
    if (info) {
      EXPECT_EQ(info->user.text(), c.user) << c.address;
      EXPECT_EQ(info->password.text(), c.password) << c.address;
    }
  }
}

TEST(Address, DomainOrSubdomain) {
  struct Case {
    const char* host;
    const char* parent;
    bool want;
  };
  const Case cases[] = {
      {"example.com", "example.com", true},      {"api.example.com", "example.com", true},
      {"a.b.example.com", "example.com", true},  {"badexample.com", "example.com", false},
      {"example.com", "api.example.com", false}, {"localhost", "127.0.0.1", false},
      {"::1", "1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isDomainOrSubdomain(c.host, c.parent), c.want) << c.host << " under " << c.parent;
  }
}

TEST(Address, WellFormedAddressesPass) {
  // A missing or foreign scheme or host is left for the sending step.
  const char* cases[] = {
      "https://h.example/vesk/api/cli", "http://127.0.0.1:8080/api/cli",
      "http://[::1]:8080/api/cli",      "http://u:p%20w@h/api/cli",
      "/api/cli",                       "ftp://h/api/cli",
      "h.example/api/cli",              "http:///api/cli",
      "http://h:/api/cli",              "http://h/a%2Fb/api/cli",
      // A colon after the first segment or in the query reads as no scheme.
      "h.example/a:b/api/cli",          "h/x?q=a:b/api/cli",
      "http://u-._~!$&'()*+,;=:p@h/api/cli",
  };
  for (const char* address : cases) EXPECT_EQ(syntaxFault(address), std::nullopt) << address;
}

TEST(Address, MalformedAddressesNameTheCause) {
  struct Case {
    const char* address;
    const char* cause;
  };
  const Case cases[] = {
      {"http://h:port/api/cli", "invalid port \":port\" after host"},
      {"http://h:80x/api/cli", "invalid port \":80x\" after host"},
      {"http://[::1/api/cli", "missing \"]\" in host"},
      {"http://[::1]x/api/cli", "invalid port \"x\" after host"},
      {"http://h/%zz/api/cli", "invalid percent escape \"%zz\""},
      {"http://h/x%4", "invalid percent escape \"%4\""},
      {"http://h/a\nb/api/cli", "invalid control character in address"},
      {"http://h/a\x7f/api/cli", "invalid control character in address"},
      // Never quote part of what may be a password.
      {"http://u:p%zw@h/api/cli", "invalid percent escape in user info"},
      // Without a scheme, a colon in the first segment would read as one.
      {"127.0.0.1:8080/api/cli", "colon in the first path segment of an address without a scheme"},
      {":8080/api/cli", "colon in the first path segment of an address without a scheme"},
      {"http://us er:pw@h/api/cli", "invalid character in user info"},
      {"http://u:p\"w@h/api/cli", "invalid character in user info"},
      {"https://\xc3\xa9:pw@h/api/cli", "invalid character in user info"},
  };
  for (const Case& c : cases) {
    const auto fault = syntaxFault(c.address);
    ASSERT_TRUE(fault.has_value()) << c.address;
    EXPECT_EQ(*fault, c.cause) << c.address;
  }
  // libcurl's parser has the last word on http and https addresses.
  EXPECT_TRUE(syntaxFault("http://h:99999/api/cli").has_value());
}

}  // namespace
}  // namespace vesk
