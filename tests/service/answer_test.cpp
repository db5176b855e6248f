/*
 * Checks how the service's JSON answers are decoded into an upload id, a secret's state, a refusal
 * or a released key. The decoders differ in strictness: an id of the wrong type makes the whole
 * upload answer fail, while in the state and key answers such a member is only left out. Malformed
 * JSON makes the tested decoders return nothing, even when the fault lies in a member they do not
 * use. A separate check decides whether an id can be printed.
 */
#include "service/answer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vesk {
namespace {

TEST(UploadAnswer, Decoding) {
  struct Case {
    const char* name;
    std::string body;
    // An empty string is a successful decode without a usable id, so a caller has to test for it
    // apart from nullopt.
    std::optional<std::string> id;  // nullopt: decoding fails
  };
  // Names match in any case and members apply in order, so ID, id, Id end with the value of the
  // last. A null changes nothing. Broken text is repaired: a lone surrogate or a stray byte
  // becomes U+FFFD (EF BF BD) and the characters after it are kept. A true pair is combined: d83d
  // and de00 give 0x10000 + (0x3d << 10) + 0x200 = 0x1F600, or F0 9F 98 80 in UTF-8. Some literals
  // are split in two because a hex escape would otherwise take in a following 'b' or 'A'.
  const Case cases[] = {
      {"plain", R"({"id":"abc"})", "abc"},
      {"other members of any type ignored",
       R"({"url":"x","n":-1.5e3,"ok":true,"o":{"id":7,"a":[1,{"b":null}]},"id":"abc"})", "abc"},
      {"json white space around", " \t\r\n{ \"id\" : \"abc\" }\n\n ", "abc"},
      {"upper case name", R"({"ID":"xyz"})", "xyz"},
      {"mixed case name", R"({"iD":"xyz"})", "xyz"},
      {"last string wins", R"({"id":"a","Id":"b"})", "b"},
      {"exact name first, then folded one", R"({"ID":"a","id":"b","Id":"c"})", "c"},
      {"null keeps the value", R"({"id":"a","ID":null})", "a"},
      {"null alone", R"({"id":null})", ""},
      {"empty id", R"({"id":""})", ""},
      {"no id", R"({"other":"x"})", ""},
      {"empty object", "{}", ""},
      {"top-level null", "null", ""},
      {"top-level null with space", " null \n", ""},
      {"escapes resolved", R"({"id":"a\/b\u0041\n\"\\"})", "a/bA\n\"\\"},
      {"surrogate pair", R"({"id":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      {"lone high surrogate", R"({"id":"\ud83dx"})", "\xef\xbf\xbdx"},
      {"high surrogate then non-low escape", R"({"id":"\ud83d\u0041"})", "\xef\xbf\xbd" "A"},
      {"lone low surrogate", R"({"id":"\ude00"})", "\xef\xbf\xbd"},
      {"stray bytes become U+FFFD", "{\"id\":\"a\xff" "b\xc3\"}", "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"valid utf-8 kept", "{\"id\":\"\xc3\xa9\"}", "\xc3\xa9"},
      {"not a near name", R"({"idx":"a","i d":"b"})", ""},
      {"deep nesting elsewhere", "{\"x\":" + std::string(5000, '[') + std::string(5000, ']') +
                                     ",\"id\":\"d\"}", "d"},

      {"empty body", "", std::nullopt},
      {"white space only", " \n", std::nullopt},
      {"number id", R"({"id":1})", std::nullopt},
      {"bool id", R"({"id":true})", std::nullopt},
      {"object id", R"({"id":{}})", std::nullopt},
      {"array id even with a string later", R"({"ID":[],"id":"a"})", std::nullopt},
      {"number id before a string", R"({"id":1,"Id":"a"})", std::nullopt},
      {"top-level array", R"([{"id":"a"}])", std::nullopt},
      {"top-level string", R"("a")", std::nullopt},
      {"top-level number", "1", std::nullopt},
      {"top-level true", "true", std::nullopt},
      {"trailing text", R"({"id":"a"} x)", std::nullopt},
      {"two values", R"({"id":"a"}{})", std::nullopt},
      {"trailing null byte", std::string(R"({"id":"a"})") + '\0', std::nullopt},
      {"unclosed object", R"({"id":"a")", std::nullopt},
      {"unclosed string", R"({"id":"a)", std::nullopt},
      {"trailing comma", R"({"id":"a",})", std::nullopt},
      {"single quotes", R"({'id':'a'})", std::nullopt},
      {"raw control character in string", "{\"id\":\"a\nb\"}", std::nullopt},
      {"bad escape", R"({"id":"\x41"})", std::nullopt},
      {"short unicode escape", R"({"id":"\u41"})", std::nullopt},
      {"malformed number elsewhere", R"({"n":01,"id":"a"})", std::nullopt},
      {"bare minus elsewhere", R"({"n":-,"id":"a"})", std::nullopt},
      {"malformed value elsewhere", R"({"n":nul,"id":"a"})", std::nullopt},
      {"unbalanced nesting elsewhere", R"({"n":[1,2},"id":"a"})", std::nullopt},
      {"non-json white space", "\xc2\xa0{\"id\":\"a\"}", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeUploadAnswer(c.body), c.id) << c.name;
}

TEST(StateAndKeyAnswers, Decoding) {
  struct Case {
    const char* name;
    std::string body;
    bool read;  // false: not one well-formed object
    std::string state;
    std::optional<std::int64_t> viewsLeft;
    std::optional<std::int64_t> retryAfter;
  };
  // Whole numbers are judged by how they are written, so 1e3 is left out although its value is
  // 1000. 99999999999999999999 is well-formed but does not fit 64 bits, so only that count is
  // dropped. 01 is not JSON, and the whole answer fails.
  const Case cases[] = {
      {"in use", R"({"state":"in_use","views_left":2,"expires_at":"2031-01-02T03:04:05Z",)"
                 R"("available_at":"2030-01-02T03:04:05Z","retry_after":3})",
       true, "in_use", 2, 3},
      {"members in another order, others passed over", R"( {"x":[{}],"views_left":0,"state":"ready"} )",
       true, "ready", 0, std::nullopt},
      {"a count that is no whole number is left out", R"({"state":"ready","views_left":1.5,"retry_after":1e3})",
       true, "ready", std::nullopt, std::nullopt},
      {"a count too large for 64 bits is left out", R"({"views_left":99999999999999999999})", true, "",
       std::nullopt, std::nullopt},
      {"a count of another type is left out", R"({"views_left":"3","retry_after":null})", true, "",
       std::nullopt, std::nullopt},
      {"a negative count is read as it is", R"({"views_left":-1})", true, "", -1, std::nullopt},
      {"a state of another type", R"({"state":1})", true, "", std::nullopt, std::nullopt},
      {"malformed number", R"({"views_left":01})", false, "", std::nullopt, std::nullopt},
      {"not an object", R"(["ready"])", false, "", std::nullopt, std::nullopt},
      {"text after the object", R"({"state":"ready"}x)", false, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto state = decodeSecretState(c.body);
    ASSERT_EQ(state.has_value(), c.read) << c.name;
    // A body that was rightly not read has no fields to compare.
    if (!state) continue;
    EXPECT_EQ(state->state, c.state) << c.name;
    EXPECT_EQ(state->viewsLeft, c.viewsLeft) << c.name;
    EXPECT_EQ(state->retryAfter, c.retryAfter) << c.name;
  }
  // How long a hold has left is read from the state and from the refusal
  // of an open alike.
  EXPECT_EQ(decodeSecretState(R"({"state":"in_use","lease_ends_in":287})")->leaseEndsIn, 287);
  EXPECT_EQ(decodeRefusal(R"({"error":"e","code":"in_use","lease_ends_in":287})")->leaseEndsIn, 287);

  // The key's answer shares the reading; its key is taken as a string only.
  const auto release = decodeKeyRelease(
      R"({"key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8","views_left":0,"expires_at":"2031-01-02T03:04:05Z"})");
  // The checks below dereference the result, so the test has to stop here if there is none.
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->key.text(), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8");
  EXPECT_EQ(release->viewsLeft, 0);
  EXPECT_EQ(release->expiresAt, "2031-01-02T03:04:05Z");
  // A key of the wrong type leaves the key empty while the answer itself is still read, so having
  // an answer does not prove having a key.
  EXPECT_TRUE(decodeKeyRelease(R"({"key":7})")->key.empty());
  // The missing closing brace makes the answer fail as a whole, although its key was complete.
  EXPECT_FALSE(decodeKeyRelease(R"({"key":"a")").has_value());
}

TEST(UploadAnswer, PrintableId) {
  struct Case {
    const char* id;
    bool printable;
  };
  // Control characters are refused because a terminal may act on them: "\x1b[2J" clears the
  // screen, and C2 9B is U+009B, the one-character form of that opening. C2 A0 is U+00A0, just
  // past the control range that ends at U+009F, and is allowed. Both start with C2, so the check
  // has to look at whole characters and not at single bytes.
  const Case cases[] = {
      {"abc", true},       {"a b/c", true},      {"\xc3\xa9\xe2\x82\xac", true},
      {"a\tb", false},     {"a\nb", false},      {"\x1b[2J", false},
      {"a\x7f", false},    {"\xc2\x9b" "2J", false}, {"\xc2\xa0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isPrintableId(c.id), c.printable) << c.id;
}

}  // namespace
}  // namespace vesk
