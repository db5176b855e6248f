/*
 * Checks how a payload is built from a secret: standard input becomes JSON holding escaped text,
 * and a named file becomes JSON holding a base64 body and the file's base name. Text cases feed
 * bytes through a pipe to buildPayload and compare the whole JSON, while larger file cases strip
 * the JSON frame and decode the body back. Sizes are derived from the reader's own room and chunk
 * constants, so the boundary cases move with them. Two tests put a pipe on descriptor 0, which the
 * whole process shares, and must restore it before any check that can end the test.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sealing/reading.hpp"
#include "sealing/sealing.hpp"
#include "support.hpp"

namespace vesk {
namespace {

using test::Bytes;
using test::FedPipe;
using test::TempDir;
using test::textOf;

// Expected for empty input, for input of white space alone and for a closed descriptor.
const std::string kNothingOnStdin = "nothing on stdin (use --file, or pipe the secret in)";

// The body goes in verbatim, so callers must pass it already escaped, or pass text in which
// nothing needs escaping.
std::string textPayload(std::string_view body) {
  return R"({"b":")" + std::string(body) + R"(","k":"text"})";
}

// The empty path selects standard input, and the pipe's descriptor stands in for it, so descriptor
// 0 is left alone. The result is a copy of the text, so it outlives the payload and the pipe.
Result<std::string> fromStdin(std::string input) {
  FedPipe pipe(std::move(input));
  auto payload = buildPayload("", pipe.readFd());
  if (!payload) return std::unexpected(payload.error());
  return textOf(payload->text());
}

// The body of a file payload decoded back to bytes, after checking the
// text around it.
Bytes fileBody(const Payload& payload, std::string_view escapedName, const std::string& where) {
  const std::string text = textOf(payload.text());
  const std::string head = R"({"b":")";
  const std::string tail = R"(","k":"file","n":")" + std::string(escapedName) + R"("})";
  EXPECT_TRUE(text.starts_with(head)) << where;
  EXPECT_TRUE(text.ends_with(tail)) << where;
  // The checks above record a failure but do not stop the function. In a text shorter than the
  // frame the subtraction below would wrap around. For the name "stdin" the frame takes 6 + 25 =
  // 31 bytes, which is also the whole payload of an empty file.
  if (text.size() < head.size() + tail.size()) return {};
  const auto decoded =
      decodeBase64(std::string_view(text).substr(head.size(), text.size() - head.size() - tail.size()));
  EXPECT_TRUE(decoded.has_value()) << where << ": body is not base64";
  // A body that does not decode comes back empty; the failure is already recorded above.
  return decoded ? test::bytesOf(*decoded) : Bytes{};
}

TEST(TextPayload, WorkedExampleIsExact) {
  const auto got = fromStdin("abc\n");
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, R"({"b":"abc\n","k":"text"})");
  // 6 bytes before the body, 5 for abc and the two-character escape of the line feed, 13 after it.
  EXPECT_EQ(got->size(), 24u);
}

TEST(TextPayload, WritesEachByteByTheEscapeTable) {
  struct Case {
    const char* name;
    std::string input;
    std::string body;
  };
  // The NUL case gives its length, since a string made from the bare literal would end at the NUL
  // and be empty. The last two cases fix that a zero-width space and a byte order mark do not
  // count as white space, so either one alone is a valid secret.
  const Case cases[] = {
      {"quotation mark", "a\"b", R"(a\"b)"},
      {"backslash", "a\\b", R"(a\\b)"},
      {"short escapes", "\b\t\n\f\r", R"(\b\t\n\f\r)"},
      {"NUL", std::string("\0", 1), R"(\u0000)"},
      {"other controls", "\x01\x0b\x1b\x1f", R"(\u0001\u000b\u001b\u001f)"},
      {"html characters", "<a>&", R"(\u003ca\u003e\u0026)"},
      {"slash and DEL as they are", "/\x7f", "/\x7f"},
      {"line and paragraph separators", "\xe2\x80\xa8|\xe2\x80\xa9", R"(\u2028|\u2029)"},
      {"genuine U+FFFD", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"two, three and four bytes", "\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80", "\xc3\xa9\xe6\xbc\xa2\xf0\x9f\x98\x80"},
      {"largest scalar value", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"white space at the ends kept", " \tsecret \n", R"( \tsecret \n)"},
      {"zero-width space alone", "\xe2\x80\x8b", "\xe2\x80\x8b"},
      {"byte order mark alone", "\xef\xbb\xbf", "\xef\xbb\xbf"},
  };
  for (const Case& c : cases) {
    const auto got = fromStdin(c.input);
    // A failed assertion must leave the test here, because the next check dereferences the result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, textPayload(c.body)) << c.name;
  }
}

TEST(TextPayload, RejectsInputThatIsOnlyWhiteSpace) {
  // The blank check works on characters, not bytes: U+0085 is white space when encoded as C2 85,
  // while a lone byte 85 is malformed and gets a different error. The mixed case joins U+2028, a
  // space, U+1680 and U+200A.
  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"spaces, tabs and line feeds", "  \t\n \r\n\v\f"},
      {"no-break space", "\xc2\xa0"},
      {"ideographic space", "\xe3\x80\x80"},
      {"next line (U+0085)", "\xc2\x85"},
      {"mixed separators", "\xe2\x80\xa8 \xe1\x9a\x80\xe2\x80\x8a"},
  };
  for (const auto& [name, input] : cases) {
    const auto got = fromStdin(input);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().message, kNothingOnStdin) << name;
    EXPECT_EQ(got.error().kind, FailureKind::run) << name;
  }
}

// Input that is not well-formed UTF-8, including a sequence cut short where
// the first room for the text ends and the grown room begins.
std::vector<std::pair<const char*, std::string>> malformedTexts() {
  // One byte short of the room, so the lead byte E2 takes its last place and the continuation byte
  // 82 is the first one after the growth.
  std::string cutAtBoundary(reading::kFirstTextRoom - 1, 'a');
  cutAtBoundary += "\xe2\x82x";  // a three-byte lead, one continuation, then a letter
  // Each entry breaks a different rule. C0 AF spells "/" in two bytes where one is required, ED A0
  // 80 would be the surrogate U+D800, and F4 90 80 80 would be U+110000, one past the largest
  // scalar value. The FF between white space must be reported as malformed, not as blank input.
  return {
      {"stray lead before ASCII", "\xc3\x28"},
      {"lone continuation byte", "x\x80y"},
      {"lone 0x85", "\x85"},
      {"invalid byte 0xFF amid white space", " \xff\n"},
      {"overlong form", "\xc0\xaf"},
      {"overlong three-byte form", "a\xe0\x80\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"sequence cut short at the end", "a\xe2\x82"},
      {"four-byte sequence cut short", "\xf0\x9f\x98"},
      {"sequence cut short where the room grows", cutAtBoundary},
  };
}

// A stray byte would reach the recipient as U+FFFD while the run reports
// success; the input is refused instead.
TEST(TextPayload, RefusesInputThatIsNotUtf8) {
  for (const auto& [name, input] : malformedTexts()) {
    const auto got = fromStdin(input);
    ASSERT_FALSE(got) << name;
    // Every case gives the same message, including those where the fault is found only at the end
    // of the input or after the room has grown.
    EXPECT_EQ(got.error().message,
              "standard input is not UTF-8 text; to share its bytes exactly, use -file /dev/stdin")
        << name;
    EXPECT_EQ(got.error().kind, FailureKind::run) << name;
  }
}

// The way out that the refusal names: the same bytes as a file arrive
// unchanged.
TEST(FilePayload, DevStdinCarriesMalformedTextExactly) {
  for (const auto& [name, input] : malformedTexts()) {
    FedPipe pipe(input);
    // Opening /dev/stdin by path reaches the process's own descriptor 0, so the pipe has to be
    // placed there. The duplicate keeps the original open, so that it can be put back.
    const int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(pipe.readFd(), 0), 0);
    const auto payload = buildPayload("/dev/stdin");
    ::dup2(saved, 0);
    ::close(saved);
    // Checked only after descriptor 0 is restored: a failed assertion returns at once and would
    // leave later tests reading from this pipe.
    ASSERT_TRUE(payload) << name << ": " << payload.error().message;
    EXPECT_TRUE(fileBody(*payload, "stdin", name) == test::bytesOf(input)) << name;
  }
}

// Input larger than the first room for it, with characters that straddle
// the places where the room grew, and escapes that move the text over
// itself.
TEST(TextPayload, ReadsAcrossTheGrowthOfItsRoom) {
  constexpr std::size_t kFirst = reading::kFirstTextRoom;
  std::string straddling;
  // 7-byte units: the room's boundaries fall inside characters.
  while (straddling.size() < 3 * kFirst + 10) straddling += "\xe6\xbc\xa2\xf0\x9f\x98\x80";
  // Every unit grows when escaped, so the text is written over itself
  // from its first byte to its last.
  std::string escapes;
  std::string escaped;
  // Each unit of 7 bytes becomes 17: the quotation mark takes 2, "<" and U+2028 take 6 each, and
  // the line feed takes 2.
  while (escapes.size() < 3 * kFirst) {
    escapes += "a\"<\xe2\x80\xa8\n";
    escaped += R"(a\"\u003c\u2028\n)";
  }
  // The spaces stop one byte short of the room, so the first byte of U+3000 falls inside it and
  // the other two beyond.
  std::string spaceThenCut(kFirst - 1, ' ');
  spaceThenCut += "\xe3\x80\x80";  // U+3000 across the first boundary

  const auto got = fromStdin(straddling);
  ASSERT_TRUE(got) << got.error().message;
  // The raw input serves as the expected body, since neither of its characters is escaped.
  // Comparing inside EXPECT_TRUE keeps a failure from printing both long strings.
  EXPECT_TRUE(*got == textPayload(straddling)) << "straddling characters";
  const auto grown = fromStdin(escapes);
  ASSERT_TRUE(grown) << grown.error().message;
  EXPECT_TRUE(*grown == textPayload(escaped)) << "escapes throughout";

  // Only a reader that joins the split character sees white space throughout; one that judged the
  // halves apart would call the input malformed.
  const auto blank = fromStdin(spaceThenCut);
  ASSERT_FALSE(blank) << "white space across a boundary";
  EXPECT_EQ(blank.error().message, kNothingOnStdin);

  // One letter at the end makes the input a secret, and all the white space before it must then be
  // kept.
  const auto notBlank = fromStdin(spaceThenCut + "x");
  ASSERT_TRUE(notBlank) << notBlank.error().message;
  EXPECT_TRUE(*notBlank == textPayload(spaceThenCut + "x")) << "white space, then a letter";
}

TEST(StdinPayload, FailsOnAnUnreadableStandardInput) {
  TempDir dir;
  struct Case {
    const char* name;
    int fd;
    std::string message;
  };
  // Opening a directory for reading succeeds; it is the read that fails, hence the "read" in the
  // expected message.
  const int directory = ::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC);
  const int writeOnly = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // A descriptor that is closed reads as an empty standard input.
  const int closed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // All three are open before one is closed. Closed earlier, its number could be handed to one of
  // the other two.
  ASSERT_GE(directory, 0);
  ASSERT_GE(writeOnly, 0);
  ASSERT_GE(closed, 0);
  ::close(closed);
  // Reading fails with the same system error, bad file descriptor, for a write-only and for a
  // closed descriptor, yet the outcomes must differ, so that error alone cannot decide between
  // them.
  const Case cases[] = {
      {"directory", directory, "read /dev/stdin: is a directory"},
      {"open for writing only", writeOnly, "read /dev/stdin: bad file descriptor"},
      {"closed", closed, kNothingOnStdin},
  };
  for (const Case& c : cases) {
    const auto got = buildPayload("", c.fd);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message, c.message) << c.name;
  }
  ::close(directory);
  ::close(writeOnly);
}

TEST(FilePayload, WritesNameAndBase64Body) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string fileName;
    std::string content;
    std::string expected;
  };
  // The bodies cover each base64 remainder: one byte ends in "==", two in "=", three in no
  // padding. The bytes 00 FF FE give AP/+, which fixes the standard alphabet rather than the URL
  // one. In names the replacement is written as an escape and counts bytes, so a three-byte
  // surrogate gives three. The file system must accept names that are not UTF-8.
  const Case cases[] = {
      {"worked example", "empty.txt", "", R"({"b":"","k":"file","n":"empty.txt"})"},
      {"one byte", "a", "h", R"({"b":"aA==","k":"file","n":"a"})"},
      {"two bytes", "b", "hi", R"({"b":"aGk=","k":"file","n":"b"})"},
      {"three bytes", "c", "hi!", R"({"b":"aGkh","k":"file","n":"c"})"},
      {"white space only is kept", "blank", " \n", R"({"b":"IAo=","k":"file","n":"blank"})"},
      {"escaped name", "a<b>&\"c\"", "x", R"({"b":"eA==","k":"file","n":"a\u003cb\u003e\u0026\"c\""})"},
      // A name is no secret to keep exact: each stray byte stands as U+FFFD.
      {"name with a stray byte", "\xff.bin", "x", R"({"b":"eA==","k":"file","n":"\ufffd.bin"})"},
      {"name with a lead byte before ASCII", "\xc3(", "x", R"({"b":"eA==","k":"file","n":"\ufffd("})"},
      {"name with an overlong form", "\xc0\xaf", "x",
       R"({"b":"eA==","k":"file","n":"\ufffd\ufffd"})"},
      {"name with a surrogate", "\xed\xa0\x80", "x",
       R"({"b":"eA==","k":"file","n":"\ufffd\ufffd\ufffd"})"},
      {"name cut short", "a\xe2\x82", "x", R"({"b":"eA==","k":"file","n":"a\ufffd\ufffd"})"},
      {"binary content", "bin", std::string("\0\xff\xfe", 3), R"({"b":"AP/+","k":"file","n":"bin"})"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.write(c.fileName, c.content);
    const auto payload = buildPayload(path);
    ASSERT_TRUE(payload) << c.name << ": " << payload.error().message;
    EXPECT_EQ(textOf(payload->text()), c.expected) << c.name;
  }
}

TEST(FilePayload, IgnoresStandardInputWhenAFileIsNamed) {
  TempDir dir;
  const std::string path = dir.write("secret.txt", "from the file");
  FedPipe pipe("from stdin");
  const auto payload = buildPayload(path, pipe.readFd());
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(textOf(payload->text()), R"({"b":"ZnJvbSB0aGUgZmlsZQ==","k":"file","n":"secret.txt"})");
  char first = 0;
  // The read waits until the writer has delivered a byte, so there is no race. Had the pipe been
  // drained, it would return 0.
  EXPECT_EQ(::read(pipe.readFd(), &first, 1), 1) << "standard input was read";
}

TEST(FilePayload, ReportsOpenAndReadFailures) {
  TempDir dir;
  const std::string file = dir.write("file.txt", "x");
  const std::string missing = (dir.path() / "missing.txt").string();
  const std::string directory = dir.path().string();
  // A path is used and echoed exactly as given: a single space is a file name, not an empty path,
  // and a trailing slash stays in the message. Directories fail at the read, the others at the
  // open.
  const std::pair<std::string, std::string> cases[] = {
      {missing, "open " + missing + ": no such file or directory"},
      {" ", "open  : no such file or directory"},
      {file + "/x", "open " + file + "/x: not a directory"},
      {directory, "read " + directory + ": is a directory"},
      {directory + "/", "read " + directory + "/: is a directory"},
  };
  for (const auto& [path, message] : cases) {
    const auto payload = buildPayload(path);
    ASSERT_FALSE(payload) << path;
    EXPECT_EQ(payload.error().message, message) << path;
    EXPECT_EQ(payload.error().kind, FailureKind::run) << path;
  }
}

// Sizes around the read chunk, so that a chunk lost, read twice or encoded
// with padding in the middle shows up when the body is decoded.
TEST(FilePayload, LargeFilesDecodeBackToTheirBytes) {
  constexpr std::size_t kChunk = reading::kLargestChunkSize;
  TempDir dir;
  // The first three sizes are consecutive, so between them they leave every remainder modulo 3 and
  // thus every form of base64 padding.
  for (const std::size_t size : {kChunk - 1, kChunk, kChunk + 1, kChunk + 2, 2 * kChunk + 2}) {
    const Bytes content = test::noiseBytes(size, size);
    const std::string path = dir.write("big.bin", textOf(content));
    const auto payload = buildPayload(path);
    ASSERT_TRUE(payload) << size << ": " << payload.error().message;
    EXPECT_TRUE(fileBody(*payload, "big.bin", std::to_string(size)) == content) << "size " << size;
  }
}

// A file that grows or shrinks between taking its size and reading it:
// the payload holds what was read, whatever size was expected.
TEST(FilePayload, CarriesWhatWasReadWhenTheSizeChanged) {
  constexpr std::size_t kChunk = reading::kLargestChunkSize;
  TempDir dir;
  const std::size_t size = 2 * kChunk + 5;
  const Bytes content = test::noiseBytes(size, 7);
  const std::string path = dir.write("moving.bin", textOf(content));
  // Values below the real size stand for a file that grew, those above it for one that shrank.
  // Calling the reader directly lets the test pass a wrong size.
  for (const std::size_t expected : {std::size_t{0}, std::size_t{1}, kChunk, kChunk + 1, size - 1,
                                     size, size + 1, 3 * kChunk}) {
    // Opened anew each round, because reading moves the offset to the end and a reused descriptor
    // would yield an empty body.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto payload = reading::readFilePayload(fd, expected, path, "moving.bin");
    ::close(fd);
    ASSERT_TRUE(payload) << expected << ": " << payload.error().message;
    EXPECT_TRUE(fileBody(*payload, "moving.bin", std::to_string(expected)) == content)
        << "expected size " << expected;
  }
}

TEST(FilePayload, ReadsPipesAsFiles) {
  // Several first chunks and a remainder, from a source whose length is not known before it ends.
  const Bytes content = test::noiseBytes(3 * reading::kFirstChunkSize + 7, 3);
  FedPipe pipe(textOf(content));
  // The last element of this path is the descriptor number, so that number is also the name
  // expected in the payload.
  const std::string path = "/dev/fd/" + std::to_string(pipe.readFd());
  const auto payload = buildPayload(path);
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_TRUE(fileBody(*payload, std::to_string(pipe.readFd()), "pipe") == content);
}

TEST(FilePayload, DevStdinIsAFileAndMayBeEmpty) {
  // Empty input is refused as text but is a valid file when named by its path.
  FedPipe pipe("");
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(pipe.readFd(), 0), 0);
  const auto payload = buildPayload("/dev/stdin");
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_TRUE(payload) << payload.error().message;
  EXPECT_EQ(textOf(payload->text()), R"({"b":"","k":"file","n":"stdin"})");
}

TEST(BaseName, TakesTheLastElementOfThePath) {
  // Trailing slashes are dropped before the last element is taken, so "a//b//" gives "b". A path
  // of slashes alone gives "/" and an empty one ".". Nothing is resolved: ".." and "~" get no
  // special treatment.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"file.txt", "file.txt"}, {"dir/file.txt", "file.txt"}, {"/dev/stdin", "stdin"},
      {"a/b/", "b"},            {"a//b//", "b"},              {"/", "/"},
      {"///", "/"},             {"", "."},                    {"./x", "x"},
      {"../", ".."},            {" ", " "},                   {"~/notes", "notes"},
  };
  for (const auto& [path, name] : cases) {
    EXPECT_EQ(reading::baseName(path), name) << '"' << path << '"';
  }
}

}  // namespace
}  // namespace vesk
