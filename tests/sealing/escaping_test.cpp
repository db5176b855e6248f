#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "sealing/escaping.hpp"

namespace vesk {
namespace {

// The JSON string form written to a room of its own, and written over the
// text where it stands at the end of that room: both must be the same,
// whatever escapes the text needs and wherever they fall.
TEST(Escaping, OverTheTextItselfAsIntoRoomOfItsOwn) {
  struct Case {
    std::string text;
    bool wellFormed;
    std::string escaped;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"\"\\\b\t\n\f\r", true, R"(\"\\\b\t\n\f\r)"},
      {std::string("\0\x1f", 2), true, R"(\u0000\u001f)"},
      {"<a href>&amp;", true, R"(\u003ca href\u003e\u0026amp;)"},
      {" \xf0\x9f\x98\x80\xe2\x80\xa8\xc3\xa9<", true, " \xf0\x9f\x98\x80\\u2028\xc3\xa9\\u003c"},
      {"\xe2\x80\xa9\xe2\x80\xa9", true, R"(\u2029\u2029)"},
      {"\xc3\x28|\xf4\x90\x80\x80|\xed\xa0\x80|\xe2", false,
       R"(\ufffd(|\ufffd\ufffd\ufffd\ufffd|\ufffd\ufffd\ufffd|\ufffd)"},
  };
  for (const Case& c : cases) {
    const escaping::EscapedSize size = escaping::measureEscaped(c.text);
    EXPECT_EQ(size.wellFormed, c.wellFormed) << '"' << c.text << '"';
    ASSERT_EQ(size.length, c.escaped.size()) << '"' << c.text << '"';

    std::string apart(size.length, '\0');
    EXPECT_EQ(escaping::writeEscaped(c.text, apart.data()), apart.data() + apart.size());
    EXPECT_EQ(apart, c.escaped) << '"' << c.text << '"';

    std::string room(size.length, '\0');
    char* text = room.data() + room.size() - c.text.size();
    if (!c.text.empty()) std::memcpy(text, c.text.data(), c.text.size());
    escaping::writeEscaped({text, c.text.size()}, room.data());
    EXPECT_EQ(room, c.escaped) << '"' << c.text << "\" written over itself";
  }
}

}  // namespace
}  // namespace vesk
