#include <gtest/gtest.h>

#include <string>

#include "service/messages.hpp"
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

// Links as people paste them: what a sentence, a mail or a chat program put
// around a link is left out, and the link opens; what could be part of the
// link itself is not, and the link stays damaged.
TEST(ShareLink, TakenApartAsPasted) {
  const std::string id(22, 'A');
  const std::string key = "k1." + std::string(43, 'B');
  const std::string viewer = "https://h.example/vesk/s/" + id;
  const std::string link = viewer + "#" + key;
  const std::string opens[] = {
      link + ".",
      link + ").",
      link + "\"",
      link + "'",
      link + ",;:!?]}>",
      link + "%20",
      link + "%20%20.",
      link + " \t\r\n",
      link + "\xc2\xa0",      // a no-break space
      link + "\xe2\x80\x8b",  // a zero-width space
      "<" + link + ">",
      "(" + link + ")",
      "\"" + link + "\".",
      viewer + "%23" + key,
      viewer + "%23" + key + "%20",
  };
  for (const std::string& pasted : opens) {
    const auto parts = parseShareLink(pasted);
    ASSERT_TRUE(parts) << pasted << ": " << parts.error().message;
    EXPECT_EQ(parts->base, "https://h.example/vesk") << pasted;
    EXPECT_EQ(parts->id, id) << pasted;
    EXPECT_EQ(parts->fragment.text(), key) << pasted;
  }
  // Without the key, the id ends the link the same way.
  for (const std::string& pasted : {viewer + ".", "(" + viewer + ")", viewer + "%20"}) {
    const auto parts = parseShareLink(pasted, KeyInLink::optional);
    ASSERT_TRUE(parts) << pasted << ": " << parts.error().message;
    EXPECT_EQ(parts->id, id) << pasted;
    EXPECT_EQ(parts->fragment.text(), "") << pasted;
  }

  struct Refused {
    std::string pasted;
    KeyInLink key;
    std::string_view message;
  };
  const Refused refused[] = {
      // A "%23" before the id is part of the base, not the mark.
      {"https://h.example/a%23b/s/" + id, KeyInLink::needed, kLinkWithoutKey},
      {viewer + "x.", KeyInLink::optional,
       "damaged link: its id is 23 characters long, where a secret's id is 22 characters of base64url"},
      {viewer + "%2", KeyInLink::optional,
       "damaged link: its id is 24 characters long, where a secret's id is 22 characters of base64url"},
      {"<ftp://h.example/vesk/s/" + id + ">", KeyInLink::optional, kLinkNotHttp},
  };
  for (const Refused& c : refused) {
    const auto parts = parseShareLink(c.pasted, c.key);
    ASSERT_FALSE(parts) << c.pasted;
    EXPECT_EQ(parts.error().message, c.message) << c.pasted;
  }
  // A key run on is handed on as it is, for the key's parser to measure.
  EXPECT_EQ(parseShareLink(viewer + "%23" + key + "x")->fragment.text(), key + "x");
  // "%20" is left out after the link only, where no link has it.
  EXPECT_EQ(pastedLink(" http://h/s/a%20b%20) "), "http://h/s/a%20b");
  EXPECT_EQ(pastedLink("\"'.)"), "");
}

}  // namespace
}  // namespace vesk
