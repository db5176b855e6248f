// The command-line parser, the integer syntax of views, the default url and
// the usage listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/options.hpp"

namespace vesk {
namespace {

// Runs tables of inputs through the option parser, the usage listing, the default url and the
// integer reader, and compares whole results. Command lines go through parse(), which adds the
// program name and this url; kUsage spells out both, so the three must change together. An
// accepted line is compared with default options plus the changes its row makes, a rejected one
// with its message followed by the full listing. The integer reader is also tested directly, and
// its two error texts come back in the rejections of -views.
constexpr std::string_view kUrl = "https://vesk.test/vesk";

// The whole listing for program name "./bin/vesk" and the url above.
constexpr std::string_view kUsage =
    "Usage of ./bin/vesk:\n"
    "  -at string\n"
    "    \tdo not allow access before this RFC3339 time\n"
    "  -burn\n"
    "    \tdelete on first successful view\n"
    "  -expire string\n"
    "    \tlifetime: a duration (30m, 1h, 24h) or a whole number of days written Nd (7d)"
    " (default \"24h\")\n"
    "  -file string\n"
    "    \tread the secret from this file instead of stdin\n"
    "  -passphrase string\n"
    "    \twrap the key with a passphrase (recipient must enter it)\n"
    "  -token string\n"
    "    \tbearer token (default: $VESK_TOKEN or ~/.config/vesk/token; not needed on a public"
    " instance)\n"
    "  -url string\n"
    "    \tVesk base URL (default \"https://vesk.test/vesk\")\n"
    "  -views int\n"
    "    \tmaximum number of views (default 1)\n";

// Puts the program name in front, so the first element of rest has index 1, as in a real argv.
// Only the array of views is local here: the characters belong to the caller and must outlive the
// call.
std::expected<ParsedOptions, RunEnd> parse(const std::vector<std::string_view>& rest) {
  std::vector<std::string_view> args{"./bin/vesk"};
  args.insert(args.end(), rest.begin(), rest.end());
  return parseCommandLine(args, kUrl);
}

// Compares field by field with EXPECT, so one bad row reports every field that differs. A field
// added to Options stays unchecked until it gets a line here.
void expectSameOptions(const Options& got, const Options& want, const std::string& row) {
  EXPECT_EQ(got.expire, want.expire) << row;
  EXPECT_EQ(got.views, want.views) << row;
  EXPECT_EQ(got.burn, want.burn) << row;
  EXPECT_EQ(got.at, want.at) << row;
  EXPECT_EQ(got.file, want.file) << row;
  EXPECT_EQ(got.passphrase.text(), want.passphrase.text()) << row;
  EXPECT_EQ(got.url.text(), want.url.text()) << row;
  EXPECT_EQ(got.token.text(), want.token.text()) << row;
}

TEST(Usage, ListingIsExactAndCounts17Lines) {
  const std::string usage = usageText("./bin/vesk", kUrl);
  EXPECT_EQ(usage, kUsage);
  // One heading line plus two lines for each of the eight options: 1 + 8 * 2 = 17. An option added
  // to the listing raises the count by two.
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 17);
}

TEST(Usage, UrlDefaultIsShownInQuotedForm) {
  // The url holds a raw quote, a backslash, a newline and the byte 0xff, so one call covers four
  // kinds of escape.
  const std::string usage = usageText("vesk", "http://a\"b\\c\n\xff");
  // In the listing the quote and the backslash gain a backslash, the newline becomes the two
  // characters \n, and the byte 0xff becomes the four characters \xff. A raw newline would break
  // the two-lines-per-option layout.
  EXPECT_NE(usage.find("    \tVesk base URL (default \"http://a\\\"b\\\\c\\n\\xff\")\n"),
            std::string::npos)
      << usage;
  EXPECT_TRUE(usage.starts_with("Usage of vesk:\n")) << usage;
}

TEST(DefaultUrl, EnvironmentPrecedence) {
  using Env = std::map<std::string, std::string>;
  // Adjacent string literals are joined at compile time, so VESK_DEFAULT_HOST has to be defined as
  // a quoted literal for this to build.
  const std::string builtIn = "https://" VESK_DEFAULT_HOST "/vesk";
  struct Case {
    const char* name;
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {"neither set", {}, builtIn},
      {"both empty", {{"VESK_URL", ""}, {"KOLV_URL", ""}}, builtIn},
      {"vesk alone", {{"VESK_URL", "http://v"}}, "http://v"},
      {"kolv alone", {{"KOLV_URL", "http://k"}}, "http://k"},
      {"vesk wins over kolv", {{"VESK_URL", "http://v"}, {"KOLV_URL", "http://k"}}, "http://v"},
      {"empty vesk falls through", {{"VESK_URL", ""}, {"KOLV_URL", "http://k"}}, "http://k"},
      {"taken untrimmed", {{"VESK_URL", " http://v/ \n"}}, " http://v/ \n"},
  };
  for (const Case& c : cases) {
    // An unset variable gives an empty view, which is also what a variable set to "" gives, so
    // defaultUrl cannot tell the two apart. The views point into the strings of c.env, which
    // outlive the call.
    const EnvLookup env = [&c](const char* name) -> std::string_view {
      const auto it = c.env.find(name);
      return it == c.env.end() ? std::string_view() : std::string_view(it->second);
    };
    EXPECT_EQ(defaultUrl(env).text(), c.want) << c.name;
  }
}

TEST(ParseCommandLine, AcceptedLines) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    // Holds just the differences from the defaults, so a row also fails when the parser changes an
    // option the row does not mention.
    std::function<void(Options&)> want;  // applied to the defaults
  };
  const auto none = [](Options&) {};
  // Rows that expect none either give no option, set an option to its default (-at with an empty
  // string), or undo an earlier one (-burn, then --burn=0). In "empty attached values" just the
  // url shows a change, since the other three are empty by default. "-views=010" gives 8 because a
  // leading zero selects octal: 1 * 8 + 0.
  const Case cases[] = {
      {"no arguments", {}, none},
      {"one dash separate value", {"-expire", "7d"}, [](Options& o) { o.expire = "7d"; }},
      {"two dashes attached value", {"--expire=1h"}, [](Options& o) { o.expire = "1h"; }},
      {"attached value keeps later equals signs",
       {"-url=http://h/?a=b"},
       [](Options& o) { o.url.assign("http://h/?a=b"); }},
      {"values are taken untrimmed",
       {"-token", " t ", "-passphrase= p "},
       [](Options& o) {
         // The blanks on both sides survive, whether the value is a separate argument or attached
         // with "=".
         o.token.assign(" t ");
         o.passphrase.assign(" p ");
       }},
      {"value option takes a dash argument", {"-file", "-x"}, [](Options& o) { o.file = "-x"; }},
      {"value option takes an empty argument", {"-at", ""}, none},
      {"value option takes a double dash", {"-file", "--"}, [](Options& o) { o.file = "--"; }},
      {"empty attached values", {"-file=", "-token=", "-at=", "-url="},
       [](Options& o) { o.url.clear(); }},
      {"last occurrence wins",
       {"-views", "3", "-expire=1h", "-views=4", "--expire", "2h"},
       [](Options& o) {
         // Separate and attached forms, with one dash or two, set the same option: views goes 3,
         // then 4, and expire goes 1h, then 2h.
         o.views = 4;
         o.expire = "2h";
       }},
      {"views negative separate", {"-views", "-3"}, [](Options& o) { o.views = -3; }},
      {"views zero", {"-views=0"}, [](Options& o) { o.views = 0; }},
      {"views octal", {"-views=010"}, [](Options& o) { o.views = 8; }},
      {"burn alone", {"-burn"}, [](Options& o) { o.burn = true; }},
      {"burn T", {"-burn=T"}, [](Options& o) { o.burn = true; }},
      {"burn 0 after burn", {"-burn", "--burn=0"}, none},
      {"burn does not take the next option", {"-burn", "-views", "5"},
       [](Options& o) {
         // Had -burn taken the next argument as its value, "-views" would be lost and "5" left
         // over as a stray word.
         o.burn = true;
         o.views = 5;
       }},
      // Nothing follows a closing "-" or "--", so nothing is dropped.
      {"lone dash last", {"-views=2", "-"}, [](Options& o) { o.views = 2; }},
      {"double dash last", {"-burn", "--"}, [](Options& o) { o.burn = true; }},
      {"double dash alone", {"--"}, none},
  };
  for (const Case& c : cases) {
    const auto got = parse(c.args);
    // ASSERT, because got-> below is undefined when got holds an error. The message reads error()
    // just when the check has failed, which is when there is one.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
    Options want;
    // The default url is an argument of parseCommandLine, so it is filled in by hand. This must
    // come before c.want: the row with "-url=" clears it, and a later assign would undo that.
    want.url.assign(kUrl);
    c.want(want);
    expectSameOptions(got->options, want, c.name);
  }
}

TEST(ParseCommandLine, BurnWords) {
  struct Case {
    std::string_view word;
    bool on;
  };
  // For the word "f" the line is "-burn -burn=f": burn goes to true, then back to false. A parser
  // that accepted the word but ignored it would leave true and fail.
  const Case words[] = {{"1", true},     {"t", true},      {"T", true},     {"TRUE", true},
                        {"true", true},  {"True", true},   {"0", false},    {"f", false},
                        {"F", false},    {"FALSE", false}, {"false", false}, {"False", false}};
  for (const Case& c : words) {
    // Owns the characters that the view passed to parse() points at, so it has to stay alive
    // across that call.
    const std::string arg = "-burn=" + std::string(c.word);
    // Start from the opposite state so that every word must set it.
    const auto got = parse({c.on ? "-burn=0" : "-burn", arg});
    ASSERT_TRUE(got.has_value()) << arg;
    EXPECT_EQ(got->options.burn, c.on) << arg;
  }
}

TEST(ParseCommandLine, Rejections) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    // The first line of the error text, without its newline; the usage listing is appended in the
    // check below.
    std::string message;
  };
  // Messages name the option with one dash even when two were typed, and show values in quoted
  // form, so a tab prints as \t. 9223372036854775808 is 2^63, one above the largest 64-bit
  // integer: well formed, hence "out of range" and not "parse error". The hint about attached
  // values appears just when one of the accepted burn words directly follows a bare -burn; after
  // "--", after another option's value or after "-burn=1" the general message is used.
  const Case cases[] = {
      {"three dashes", {"---x"}, "bad flag syntax: ---x"},
      {"dash equals", {"-=x"}, "bad flag syntax: -=x"},
      {"two dashes equals", {"--=x"}, "bad flag syntax: --=x"},
      {"dash equals alone", {"-="}, "bad flag syntax: -="},
      {"undefined", {"-x"}, "flag provided but not defined: -x"},
      {"undefined names only the part before equals", {"--colour=red"},
       "flag provided but not defined: -colour"},
      {"names are case-sensitive", {"-Burn"}, "flag provided but not defined: -Burn"},
      {"Help is no help", {"-Help"}, "flag provided but not defined: -Help"},
      {"rejection after good options", {"-views", "2", "-nope"},
       "flag provided but not defined: -nope"},
      {"burn yes", {"-burn=yes"}, "invalid boolean value \"yes\" for -burn: parse error"},
      {"burn on", {"--burn=on"}, "invalid boolean value \"on\" for -burn: parse error"},
      {"burn empty", {"-burn="}, "invalid boolean value \"\" for -burn: parse error"},
      {"burn quoted form", {"-burn=\t\xff"},
       "invalid boolean value \"\\t\\xff\" for -burn: parse error"},
      {"views last", {"-views"}, "flag needs an argument: -views"},
      {"expire last", {"-burn", "--expire"}, "flag needs an argument: -expire"},
      {"token last", {"-token"}, "flag needs an argument: -token"},
      {"views empty", {"-views="}, "invalid value \"\" for flag -views: parse error"},
      {"views word", {"-views", "many"}, "invalid value \"many\" for flag -views: parse error"},
      {"views quoted form", {"-views", "1\n\"2\""},
       "invalid value \"1\\n\\\"2\\\"\" for flag -views: parse error"},
      {"views too large", {"-views=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -views: value out of range"},
      // A word that is not an option is refused, never dropped with what follows.
      {"file name first", {"secret.txt", "-views", "3", "-passphrase", "hunter2"},
       "unexpected argument \"secret.txt\": options come first, and a file is shared with -file"},
      {"word last", {"-views", "3", "secret.txt"},
       "unexpected argument \"secret.txt\": options come first, and a file is shared with -file"},
      {"empty argument", {""},
       "unexpected argument \"\": options come first, and a file is shared with -file"},
      {"word in quoted form", {"a b\n"},
       "unexpected argument \"a b\\n\": options come first, and a file is shared with -file"},
      {"yes/no word after a bare burn", {"-burn", "false", "-views", "5"},
       "unexpected argument \"false\": a yes/no option takes its value attached, as -burn=false"},
      {"yes/no word after a bare two-dash burn", {"--burn", "T"},
       "unexpected argument \"T\": a yes/no option takes its value attached, as -burn=T"},
      {"other word after a bare burn", {"-burn", "yes"},
       "unexpected argument \"yes\": options come first, and a file is shared with -file"},
      {"yes/no word after an attached burn", {"-burn=1", "true"},
       "unexpected argument \"true\": options come first, and a file is shared with -file"},
      {"yes/no word after a value", {"-burn", "-views", "5", "0"},
       "unexpected argument \"0\": options come first, and a file is shared with -file"},
      {"lone dash not last", {"-", "-views", "5"},
       "unexpected argument \"-views\": options come first, and a file is shared with -file"},
      {"double dash not last", {"--", "-burn"},
       "unexpected argument \"-burn\": options come first, and a file is shared with -file"},
      {"double dash before a yes/no word after burn", {"-burn", "--", "false"},
       "unexpected argument \"false\": options come first, and a file is shared with -file"},
      {"double dash twice", {"--", "--"},
       "unexpected argument \"--\": options come first, and a file is shared with -file"},
      {"bad syntax after a word is not reached", {"word", "---x"},
       "unexpected argument \"word\": options come first, and a file is shared with -file"},
  };
  for (const Case& c : cases) {
    const auto got = parse(c.args);
    // ASSERT, because calling error() on a result that holds options is undefined.
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, RunEnd::Kind::rejected) << c.name;
    // Compares the complete text, so a second message, a missing newline or a cut listing fails as
    // well.
    EXPECT_EQ(got.error().text, c.message + "\n" + std::string(kUsage)) << c.name;
  }
}

TEST(ParseCommandLine, HelpRequests) {
  // A value attached to a help option is ignored, even an empty one as in "--h=". The rows must
  // not be empty, since args.front() labels the failures.
  const std::vector<std::string_view> cases[] = {
      {"-h"},         {"-help"},          {"--help"}, {"-help=x"}, {"--h="},
      {"-views", "2", "-h", "-x"},  // help wins over a later bad option
  };
  for (const auto& args : cases) {
    const auto got = parse(args);
    ASSERT_FALSE(got.has_value()) << args.front();
    EXPECT_EQ(got.error().kind, RunEnd::Kind::help) << args.front();
    // Help gives the bare listing with no message line before it, unlike a rejection.
    EXPECT_EQ(got.error().text, kUsage) << args.front();
  }
  // A bad option or a stray word before the help request is reported instead.
  for (const std::vector<std::string_view>& args : {std::vector<std::string_view>{"-x", "-h"},
                                                   std::vector<std::string_view>{"word", "-h"}}) {
    // Arguments are handled from left to right and the first problem ends the parse, so -h is not
    // reached here. The kind alone is checked; the texts are covered by the rejection table.
    const auto bad = parse(args);
    ASSERT_FALSE(bad.has_value()) << args.front();
    EXPECT_EQ(bad.error().kind, RunEnd::Kind::rejected) << args.front();
  }
}

// The run blanks secret values in the argument memory at these places, so
// a wrong offset would leave part of a secret readable in the process list.
TEST(ParseCommandLine, SecretValuePlaces) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;  // after argv[0], so indices start at 1
    // A place is an argument index followed by the offset in that argument where the value starts.
    std::vector<ValuePlace> passphrase;
    std::vector<ValuePlace> token;
  };
  // A separate value starts at offset 0 of its own argument. An attached one starts after the "=":
  // "-passphrase=" has 1 + 10 + 1 = 12 characters and "--token=" has 2 + 5 + 1 = 8, so the second
  // dash counts. For "-token=" the offset 7 equals the argument's length, and the place is still
  // recorded. In the last row the token "a" is overridden by "c", yet both places are expected,
  // {1, 7} and {5, 0}.
  const Case cases[] = {
      {"none", {"-views", "2"}, {}, {}},
      {"separate", {"-passphrase", "p", "-token", "t"}, {{2, 0}}, {{4, 0}}},
      {"attached one dash", {"-passphrase=p"}, {{1, 12}}, {}},
      {"attached two dashes", {"--token=t"}, {}, {{1, 8}}},
      {"attached empty", {"-token="}, {}, {{1, 7}}},
      {"separate value holding equals", {"-token", "-a=b"}, {}, {{2, 0}}},
      {"every occurrence", {"-token=a", "-passphrase", "b", "--token", "c"}, {{3, 0}},
       {{1, 7}, {5, 0}}},
  };
  for (const Case& c : cases) {
    const auto got = parse(c.args);
    ASSERT_TRUE(got.has_value()) << c.name;
    // Vector equality also checks the number of places and their order, which follows the command
    // line.
    EXPECT_EQ(got->passphraseArgs, c.passphrase) << c.name;
    EXPECT_EQ(got->tokenArgs, c.token) << c.name;
  }
}

TEST(ParseInteger, Accepted) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string_view text;
    std::int64_t want;
  };
  // The sign comes before the base prefix, and a leading zero alone means octal, so "-010" is -8.
  // One underscore may stand between digits or right after a prefix: "0x_1F" is 1 * 16 + 15 = 31.
  // The magnitude 2^63 is valid with a minus sign only, so a reader that stores it in a signed
  // 64-bit value before negating would overflow on kMin.
  const Case cases[] = {
      {"0", 0},
      {"7", 7},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"00", 0},
      {"010", 8},
      {"-010", -8},
      {"0_10", 8},
      {"0x10", 16},
      {"0XfF", 255},
      {"-0x10", -16},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"0B1", 1},
      {"1_000", 1000},
      {"1_0_0", 100},
      {"0x_1F", 31},
      {"0b_1_0", 2},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0777777777777777777777", kMax},
  };
  for (const Case& c : cases) {
    const auto got = parseInteger(c.text);
    // Stops before *got, which is undefined when got holds an error.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseInteger, Rejected) {
  // The same two texts end the -views messages in the rejection table, so a change of wording
  // affects both tests.
  constexpr std::string_view kParse = "parse error";
  constexpr std::string_view kRange = "value out of range";
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // "08" fails because the leading zero selects octal, which has no digit 8. Underscores are
  // refused when doubled, leading, trailing or placed inside a prefix, and blanks are not trimmed.
  // "0x8000000000000000" is 2^63 and out of range: hexadecimal is read as a number, not as the bit
  // pattern of the minimum. The last row shows that the syntax of the whole text counts even after
  // the value has overflowed.
  const Case cases[] = {
      {"", kParse},
      {"+", kParse},
      {"-", kParse},
      {"+-1", kParse},
      {" 1", kParse},
      {"1 ", kParse},
      {"08", kParse},
      {"09", kParse},
      {"0x", kParse},
      {"0o", kParse},
      {"0b", kParse},
      {"-0x", kParse},
      {"0x_", kParse},
      {"0b2", kParse},
      {"0o8", kParse},
      {"0xg", kParse},
      {"1__0", kParse},
      {"_1", kParse},
      {"1_", kParse},
      {"0_", kParse},
      {"0x__1", kParse},
      {"_0x1", kParse},
      {"0_x1", kParse},
      {"1.0", kParse},
      {"1e3", kParse},
      {"\xd9\xa1", kParse},  // ARABIC-INDIC DIGIT ONE
      {"9223372036854775808", kRange},
      {"-9223372036854775809", kRange},
      {"0x8000000000000000", kRange},
      {"99999999999999999999999", kRange},
      {"99999999999999999999999_", kParse},  // malformed beats out of range
  };
  for (const Case& c : cases) {
    const auto got = parseInteger(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vesk
