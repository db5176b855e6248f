#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

TEST(QuotedForm, EscapesWhatIsNotPrintable) {
  const std::vector<TextCase> cases = {
      {"", R"("")"},
      {"24h", R"("24h")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"\xff", R"("\xff")"},
      {"\xc3\x28", R"("\xc3(")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // a surrogate is not valid UTF-8
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong form
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // letters, symbols
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},                    // a C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},                // format character
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // tag character above U+FFFF
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // an emoji is a symbol
      {"\xcc\x81", "\"\xcc\x81\""},                  // a lone combining mark
  };
  for (const auto& c : cases) EXPECT_EQ(quotedForm(c.input), c.expected) << c.input;
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const std::vector<TextCase> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  7d \n", "7d"},
      {"\xc2\xa0tok\xe3\x80\x80", "tok"},            // U+00A0, U+3000
      {"\xc2\x85x\xe2\x80\xa8", "x"},                // U+0085, U+2028
      {"tok\xe2\x80\x8b", "tok\xe2\x80\x8b"},        // U+200B is not white space
      {"\xef\xbb\xbftok", "\xef\xbb\xbftok"},        // nor is a byte-order mark
      {std::string(" \0 ", 3), std::string("\0", 1)},
      {" \x85", "\x85"},                             // a stray byte stops trimming
      {"\xa0 ", "\xa0"},
      {"a b", "a b"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.input), c.expected) << quotedForm(c.input);
}

TEST(Base64, EncodesBothAlphabets) {
  const std::vector<TextCase> standard = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="},
  };
  for (const auto& c : standard) {
    EXPECT_EQ(encodeBase64(asBytes(c.input)), c.expected);
    EXPECT_EQ(decodeBase64(c.expected), c.input);
  }
  EXPECT_EQ(encodeBase64Url(asBytes("\xfb\xff")), "-_8");
  EXPECT_EQ(decodeBase64Url("-_8"), "\xfb\xff");
}

TEST(Base64, RejectsMalformedText) {
  for (std::string_view bad : {"Zg=", "Zg", "Z===", "Zm9v\n", "Zm 9", "-_8="}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
  for (std::string_view bad : {"+/8", "Zg==", "Z", "a.b"}) EXPECT_FALSE(decodeBase64Url(bad)) << bad;
}

// Bits that the padding leaves over must be zero, so that each byte string
// has one text only: "Zh==" and "Zm9=" would otherwise decode like "Zg=="
// and "Zm8=". The last character of each bad text differs from a good one
// only in those bits, the highest or the lowest of them.
TEST(Base64, RejectsLeftOverBitsThatAreNotZero) {
  const std::vector<TextCase> standard = {
      {"Zg==", "f"}, {"Zm8=", "fo"}, {"//8=", "\xff\xff"}, {"/w==", "\xff"},
  };
  for (const auto& c : standard) EXPECT_EQ(decodeBase64(c.input), c.expected) << c.input;
  for (std::string_view bad : {"Zh==", "Zo==", "Zv==", "Zm9=", "Zm+=", "//9=", "//+=", "/x==", "/8=="}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
  EXPECT_EQ(decodeBase64Url("Zg"), "f");
  EXPECT_EQ(decodeBase64Url("Zm8"), "fo");
  EXPECT_EQ(decodeBase64Url("_w"), "\xff");
  for (std::string_view bad : {"Zh", "Zv", "Zm9", "Zm-", "_x", "__"}) {
    EXPECT_FALSE(decodeBase64Url(bad)) << bad;
  }
}

TEST(HarmlessText, EscapesWhatCouldDriveATerminal) {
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
      // Right-to-left override, first strong isolate, pop directional
      // isolate, right-to-left and Arabic letter marks; Arabic text and a
      // zero-width joiner stay.
      {"direction controls", "a\u202eb\u2068c\u2069\u200f\u061c", "a\\u202eb\\u2068c\\u2069\\u200f\\u061c"},
      {"bounds of the direction ranges", "\u2029\u202a\u202f\u2065\u2066\u206a",
       "\u2029\\u202a\u202f\u2065\\u2066\u206a"},
      {"arabic and joiners kept", "\u0633\u0644\u0627\u0645\u200d", "\u0633\u0644\u0627\u0645\u200d"},
  };
  for (const Case& c : cases) EXPECT_EQ(harmlessText(c.text), c.shown) << c.name;
}

TEST(HexDigitValue, BothCasesAndTheNeighboursOfEachRange) {
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
               {'/', -1}, {':', -1}, {'@', -1}, {'G', -1}, {'`', -1}, {'g', -1}, {'\xb0', -1}};
  for (const auto& c : cases) EXPECT_EQ(hexDigitValue(c.c), c.value) << c.c;
}

}  // namespace
}  // namespace vesk
