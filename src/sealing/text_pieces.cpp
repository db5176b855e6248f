#include "sealing/text_pieces.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/secret_bytes.hpp"
#include "common/text.hpp"

namespace vesk::pieces {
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

// Up to four bytes of the text gathered across pieces, to decode a sequence
// that may straddle them. Wiped when done with: they are part of the secret.
struct Joined {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t size = 0;
  ~Joined() { wipeBytes(bytes); }
  std::string_view text() const { return asText(std::span(bytes).first(size)); }
};

void gather(std::span<const std::string_view> pieces, std::size_t index, std::size_t offset,
            Joined& joined) {
  for (; index < pieces.size() && joined.size < joined.bytes.size(); ++index, offset = 0) {
    const std::string_view piece = pieces[index];
    for (; offset < piece.size() && joined.size < joined.bytes.size(); ++offset) {
      joined.bytes[joined.size++] = static_cast<std::uint8_t>(piece[offset]);
    }
  }
}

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

struct Writer {
  char* out;
  void put(std::string_view text) {
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    out += text.size();
  }
  void stray() { put(kReplacement); }
};

// Walks the text once, handing the sink runs of bytes written as they are
// and the escapes between them.
template <class Sink, class Done>
void walk(std::span<const std::string_view> pieces, Sink& sink, const Done& done) {
  std::size_t skip = 0;  // bytes of this piece taken by a character begun earlier
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const std::string_view piece = pieces[i];
    if (skip >= piece.size()) {
      skip -= piece.size();
      done(i);
      continue;
    }
    std::size_t pos = skip;
    std::size_t runStart = pos;
    skip = 0;
    const auto flush = [&] { sink.put(piece.substr(runStart, pos - runStart)); };
    while (pos < piece.size()) {
      const auto byte = static_cast<unsigned char>(piece[pos]);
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
      const std::size_t left = piece.size() - pos;
      if (left >= 4 || i + 1 == pieces.size()) {
        const auto cp = decodeUtf8(piece, pos);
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
        continue;
      }
      // Near the end of a piece the sequence may go on in the next ones.
      flush();
      Joined joined;
      gather(pieces, i, pos, joined);
      const auto cp = decodeUtf8(joined.text(), 0);
      if (!cp) {
        sink.stray();
        runStart = ++pos;
        continue;
      }
      sink.put(isSeparator(cp->value) ? separatorEscape(cp->value)
                                      : joined.text().substr(0, cp->length));
      if (cp->length <= left) {
        pos += cp->length;
      } else {
        skip = cp->length - left;
        pos = piece.size();
      }
      runStart = pos;
    }
    flush();
    done(i);
  }
}

}  // namespace

bool isBlank(std::span<const std::string_view> pieces) {
  std::size_t skip = 0;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = pieces[i];
    if (skip >= piece.size()) {
      skip -= piece.size();
      continue;
    }
    piece.remove_prefix(skip);
    skip = 0;
    // trimSpace gives an empty view only when the white space reaches the
    // end of the piece; otherwise its view starts at the first character
    // that stopped the trimming.
    const std::string_view rest = trimSpace(piece);
    if (rest.empty()) continue;
    const auto at = static_cast<std::size_t>(rest.data() - piece.data());
    const std::size_t left = piece.size() - at;
    if (left >= 4 || i + 1 == pieces.size()) return false;
    // What stopped the trimming may be a white-space character cut short by
    // the end of the piece.
    Joined joined;
    gather(pieces, i, at + (pieces[i].size() - piece.size()), joined);
    const auto cp = decodeUtf8(joined.text(), 0);
    if (!cp || cp->length <= left || !isWhiteSpace(cp->value)) return false;
    skip = cp->length - left;
  }
  return true;
}

EscapedSize measureEscaped(std::span<const std::string_view> pieces) {
  Counter counter;
  walk(pieces, counter, [](std::size_t) {});
  return {counter.size, !counter.sawStray};
}

char* writeEscaped(std::span<const std::string_view> pieces, char* out,
                   const std::function<void(std::size_t)>& done) {
  Writer writer{out};
  walk(pieces, writer, done);
  return writer.out;
}

}  // namespace vesk::pieces
