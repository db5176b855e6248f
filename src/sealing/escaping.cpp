#include "sealing/escaping.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/text.hpp"

namespace vesk::escaping {
namespace {

// How a byte is written inside a JSON string.
enum ByteClass : std::uint8_t {
  kAsIs,     // the byte itself
  kEscaped,  // a fixed escape: \" \\ \b \t \n \f \r or \u00XX
  kLead,     // 0x80 and up: depends on the UTF-8 sequence it may begin
};

struct Escape {
  std::array<char, 6> text{};
  std::uint8_t size = 0;
};

struct EscapeTable {
  std::array<ByteClass, 256> classes{};
  std::array<Escape, 128> escapes{};
};

constexpr Escape sixCharacterForm(unsigned byte) {
  return Escape{{'\\', 'u', '0', '0', kHexDigits[byte >> 4], kHexDigits[byte & 0xF]}, 6};
}

constexpr EscapeTable makeTable() {
  EscapeTable table;
  for (unsigned b = 0x80; b < 0x100; ++b) table.classes[b] = kLead;
  const auto set = [&](unsigned byte, Escape escape) {
    table.classes[byte] = kEscaped;
    table.escapes[byte] = escape;
  };
  for (unsigned b = 0; b < 0x20; ++b) set(b, sixCharacterForm(b));
  set('"', {{'\\', '"'}, 2});
  set('\\', {{'\\', '\\'}, 2});
  set('\b', {{'\\', 'b'}, 2});
  set('\t', {{'\\', 't'}, 2});
  set('\n', {{'\\', 'n'}, 2});
  set('\f', {{'\\', 'f'}, 2});
  set('\r', {{'\\', 'r'}, 2});
  // Kept out of the text so that a payload shown inside HTML can never close
  // or open a tag or an entity.
  set('<', sixCharacterForm('<'));
  set('>', sixCharacterForm('>'));
  set('&', sixCharacterForm('&'));
  return table;
}

constexpr EscapeTable kTable = makeTable();

constexpr std::string_view kReplacement = "\\ufffd";
constexpr std::string_view kLineSeparator = "\\u2028";
constexpr std::string_view kParagraphSeparator = "\\u2029";

std::string_view separatorEscape(char32_t value) {
  return value == 0x2028 ? kLineSeparator : kParagraphSeparator;
}

bool isSeparator(char32_t value) { return value == 0x2028 || value == 0x2029; }

// A sink takes the runs and escapes of the text through put(), and a byte
// that begins no well-formed sequence through stray().
struct Counter {
  std::size_t size = 0;
  bool sawStray = false;
  void put(std::string_view text) { size += text.size(); }
  void stray() {
    size += kReplacement.size();
    sawStray = true;
  }
};

// Moves rather than copies: a run of the text may be written over itself,
// further to the front of the same buffer.
struct Writer {
  char* out;
  void put(std::string_view text) {
    if (!text.empty()) std::memmove(out, text.data(), text.size());
    out += text.size();
  }
  void stray() { put(kReplacement); }
};

// Walks the text once, handing the sink runs of bytes written as they are
// and the escapes between them. A run is handed over only once the byte
// after it has been read.
template <class Sink>
void walk(std::string_view text, Sink& sink) {
  std::size_t pos = 0;
  std::size_t runStart = 0;
  const auto flush = [&] { sink.put(text.substr(runStart, pos - runStart)); };
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    const ByteClass byteClass = kTable.classes[byte];
    if (byteClass == kAsIs) {
      ++pos;
      continue;
    }
    if (byteClass == kEscaped) {
      flush();
      const Escape& escape = kTable.escapes[byte];
      sink.put({escape.text.data(), escape.size});
      runStart = ++pos;
      continue;
    }
    const auto cp = decodeUtf8(text, pos);
    if (cp && !isSeparator(cp->value)) {
      pos += cp->length;
      continue;
    }
    flush();
    if (cp) {
      sink.put(separatorEscape(cp->value));
    } else {
      sink.stray();
    }
    pos += cp ? cp->length : 1;
    runStart = pos;
  }
  flush();
}

}  // namespace

EscapedSize measureEscaped(std::string_view text) {
  Counter counter;
  walk(text, counter);
  return {counter.size, !counter.sawStray};
}

char* writeEscaped(std::string_view text, char* out) {
  Writer writer{out};
  walk(text, writer);
  return writer.out;
}

}  // namespace vesk::escaping
