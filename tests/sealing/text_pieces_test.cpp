#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "sealing/text_pieces.hpp"

namespace vesk {
namespace {

struct Outcome {
  bool blank;
  bool wellFormed;
  std::string escaped;
  std::vector<std::size_t> done;  // pieces reported done, in order
};

Outcome escapeInPieces(const std::vector<std::string_view>& pieces) {
  Outcome outcome;
  outcome.blank = pieces::isBlank(pieces);
  const pieces::EscapedSize size = pieces::measureEscaped(pieces);
  outcome.wellFormed = size.wellFormed;
  outcome.escaped.resize(size.length);
  char* end = pieces::writeEscaped(pieces, outcome.escaped.data(),
                                   [&](std::size_t i) { outcome.done.push_back(i); });
  EXPECT_EQ(end, outcome.escaped.data() + outcome.escaped.size()) << "written length";
  return outcome;
}

// Every way of cutting the text in two or three, and into single bytes with
// empty pieces between them.
std::vector<std::vector<std::string_view>> splits(std::string_view text) {
  std::vector<std::vector<std::string_view>> out;
  for (std::size_t a = 0; a <= text.size(); ++a) {
    out.push_back({text.substr(0, a), text.substr(a)});
    for (std::size_t b = a; b <= text.size(); ++b) {
      out.push_back({text.substr(0, a), text.substr(a, b - a), text.substr(b)});
    }
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bytes.push_back(text.substr(i, 1));
    bytes.push_back({});
  }
  out.push_back(bytes);
  return out;
}

std::string describe(const std::vector<std::string_view>& pieces) {
  std::string out;
  for (const auto piece : pieces) out += std::to_string(piece.size()) + " ";
  return out;
}

// A text read in chunks gives the same payload and the same blank and UTF-8
// verdicts as the text in one piece, wherever the chunks happen to end.
TEST(TextPieces, CuttingTheTextChangesNothing) {
  const std::pair<std::string, bool> texts[] = {  // the text, and whether it is well formed
      {"\xe3\x80\x80\xc2\x85 \xe2\x80\xa9", true},        // white space of 3, 2, 1 and 3 bytes
      {"\xe3\x80\x80\xe3\x80x", false},                   // white space, then a cut-short sequence
      {" \xf0\x9f\x98\x80\xe2\x80\xa8\xc3\xa9<", true},   // 4-, 3- and 2-byte characters and an escape
      {"\xc3\x28\xf4\x90\x80\x80\xed\xa0\x80\xe2", false},// stray bytes of every kind
      {"\xc2\xa0\xc2", false},                            // white space, then a lone lead byte
  };
  for (const auto& [text, wellFormed] : texts) {
    const Outcome whole = escapeInPieces({text});
    EXPECT_EQ(whole.wellFormed, wellFormed) << '"' << text << '"';
    for (const auto& pieces : splits(text)) {
      const Outcome cut = escapeInPieces(pieces);
      const std::string where = "\"" + text + "\" cut as " + describe(pieces);
      EXPECT_EQ(cut.blank, whole.blank) << where;
      EXPECT_EQ(cut.wellFormed, whole.wellFormed) << where;
      EXPECT_EQ(cut.escaped, whole.escaped) << where;
      std::vector<std::size_t> all(pieces.size());
      for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
      EXPECT_EQ(cut.done, all) << where;
    }
  }
}

TEST(TextPieces, BlankVerdictOnWholeTexts) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"\xe3\x80\x80\xc2\x85 \xe2\x80\xa9", true},
      {"\xe3\x80\x80\xe3\x80x", false},
      {"\xc2\xa0\xc2", false},
      {std::string("\0", 1), false},
  };
  for (const auto& [text, blank] : cases) {
    EXPECT_EQ(pieces::isBlank(std::vector<std::string_view>{text}), blank) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace vesk
