#include "common/base64_decoder.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {
namespace {

using Alphabet = Base64Decoder::Alphabet;

// The text decoded in parts of `step` characters, or nullopt.
std::optional<std::string> decodeInParts(std::string_view text, std::size_t step, Alphabet alphabet) {
  Base64Decoder decoder(alphabet);
  std::string out;
  std::uint8_t buffer[64];
  for (std::size_t at = 0; at < text.size(); at += step) {
    const auto size = decoder.update(text.substr(at, step), buffer);
    if (!size) return std::nullopt;
    out.append(reinterpret_cast<const char*>(buffer), *size);
  }
  const auto tail = decoder.finish(buffer);
  if (!tail) return std::nullopt;
  out.append(reinterpret_cast<const char*>(buffer), *tail);
  return out;
}

// A group cut between parts waits for the rest of it: every cut gives the
// outcome of the whole text, whether it is canonical or not.
TEST(Base64Decoder, AnyCutGivesTheWholeTextsOutcome) {
  struct Case {
    std::string_view text;
    Alphabet alphabet;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"", Alphabet::standard, ""},
      {"Zm9vYmFy", Alphabet::standard, "foobar"},
      {"Zm9vYg==", Alphabet::standard, "foob"},
      {"Zm9vYmE=", Alphabet::standard, "fooba"},
      {"+/8=", Alphabet::standard, "\xfb\xff"},
      {"Zm9vYg", Alphabet::standard, std::nullopt},      // the last group unpadded
      {"Zm9vYh==", Alphabet::standard, std::nullopt},    // left-over bits set
      {"Zm9vYg==Zg==", Alphabet::standard, std::nullopt},  // text after the padding
      {"Zm9v=g==", Alphabet::standard, std::nullopt},    // "=" inside a group
      {"Zm9vY===", Alphabet::standard, std::nullopt},    // three "="
      {"Zm9v Yg==", Alphabet::standard, std::nullopt},   // white space
      {"-_8", Alphabet::standard, std::nullopt},         // the other alphabet
      {"Zm9vYmE", Alphabet::url, "fooba"},
      {"-_8", Alphabet::url, "\xfb\xff"},
      {"Zm9vYmF", Alphabet::url, std::nullopt},          // left-over bits set
      {"Zm9vY", Alphabet::url, std::nullopt},            // one character over a group
      {"Zg==", Alphabet::url, std::nullopt},             // padding
      {"+/8", Alphabet::url, std::nullopt},
  };
  for (const Case& c : cases) {
    for (std::size_t step = 1; step <= c.text.size() + 1; ++step) {
      const auto got = decodeInParts(c.text, step, c.alphabet);
      ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text << " in parts of " << step;
      if (got) {
        EXPECT_EQ(*got, *c.want) << c.text << " in parts of " << step;
      }
    }
  }
}

TEST(Base64Decoder, DecodesOverItsOwnText) {
  std::string text = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo=";
  Base64Decoder decoder;
  auto* front = reinterpret_cast<std::uint8_t*>(text.data());
  const auto size = decoder.update(text, front);
  ASSERT_TRUE(size);
  ASSERT_EQ(decoder.finish(front + *size), 0u);
  EXPECT_EQ(text.substr(0, *size), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
}

TEST(Base64Decoder, StaysRefusedAfterABadCharacter) {
  Base64Decoder decoder;
  std::uint8_t out[8];
  EXPECT_FALSE(decoder.update("Zm9!", out));
  EXPECT_FALSE(decoder.update("Zm9v", out));
  EXPECT_FALSE(decoder.finish(out));
}

}  // namespace
}  // namespace vesk
