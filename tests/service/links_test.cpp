#include <gtest/gtest.h>

#include <string>

#include "service/service.hpp"

namespace vesk {
namespace {

TEST(ShareLink, FormedByAppendingToTheBase) {
  struct Case {
    const char* url;
    const char* upload;
    const char* link;  // for id "ID" and fragment "k1.KEY"
  };
  const Case cases[] = {
      {"https://h.example/vesk", "https://h.example/vesk/api/cli",
       "https://h.example/vesk/s/ID#k1.KEY"},
      {"https://h.example/a///", "https://h.example/a/api/cli", "https://h.example/a/s/ID#k1.KEY"},
      {"", "/api/cli", "/s/ID#k1.KEY"},
      {"///", "/api/cli", "/s/ID#k1.KEY"},
      // Appended as text: a query or fragment swallows what follows.
      {"http://h/x?q=1", "http://h/x?q=1/api/cli", "http://h/x?q=1/s/ID#k1.KEY"},
      {"http://h/x#f", "http://h/x#f/api/cli", "http://h/x#f/s/ID#k1.KEY"},
      // The link leaves out the user info, and only that.
      {"http://u:p@h:8080/x/", "http://u:p@h:8080/x/api/cli", "http://h:8080/x/s/ID#k1.KEY"},
      {"http://u@H.Example", "http://u@H.Example/api/cli", "http://H.Example/s/ID#k1.KEY"},
      {"http://u:p@ss@h/", "http://u:p@ss@h/api/cli", "http://h/s/ID#k1.KEY"},
      {"http://h/path@x", "http://h/path@x/api/cli", "http://h/path@x/s/ID#k1.KEY"},
  };
  for (const Case& c : cases) {
    const std::string_view base = baseAddress(c.url);
    EXPECT_EQ(uploadAddress(base).text(), c.upload) << c.url;
    EXPECT_EQ(shareLink(base, "ID", "k1.KEY").text(), c.link) << c.url;
  }
  EXPECT_EQ(shareLink("http://h", "a b/c", "k1.K").text(), "http://h/s/a b/c#k1.K");
}

TEST(ShareLink, TakenApartWithOrWithoutItsKey) {
  constexpr std::string_view kId = "AAAAAAAAAAAAAAAAAAAAAA";
  const std::string viewer = "https://h.example/vesk/s/" + std::string(kId);
  struct Case {
    std::string link;
    KeyInLink key;
    const char* fragment;  // nullptr: refused as damaged
  };
  const Case cases[] = {
      {viewer + "#k1.KEY", KeyInLink::needed, "k1.KEY"},
      {viewer + "#k1.KEY", KeyInLink::optional, "k1.KEY"},
      {viewer + "#", KeyInLink::optional, ""},
      {viewer, KeyInLink::optional, ""},
      {viewer, KeyInLink::needed, nullptr},
      // Without the key, the id is still checked to its end.
      {viewer + "x", KeyInLink::optional, nullptr},
      {"https://h.example/vesk/" + std::string(kId), KeyInLink::optional, nullptr},
  };
  for (const Case& c : cases) {
    const auto parts = parseShareLink(c.link, c.key);
    const std::string where = c.link + (c.key == KeyInLink::needed ? " (key needed)" : "");
    ASSERT_EQ(parts.has_value(), c.fragment != nullptr) << where;
    if (!parts) {
      EXPECT_EQ(parts.error().kind, FailureKind::damagedLink) << where;
      continue;
    }
    EXPECT_EQ(parts->base, "https://h.example/vesk") << where;
    EXPECT_EQ(parts->id, kId) << where;
    EXPECT_EQ(parts->fragment.text(), c.fragment) << where;
  }
  EXPECT_EQ(secretAddress("http://h/v", kId), "http://h/v/api/secret/" + std::string(kId));
  EXPECT_EQ(keyAddress("http://h/v", kId), "http://h/v/api/open/" + std::string(kId) + "/key");
}

}  // namespace
}  // namespace vesk
