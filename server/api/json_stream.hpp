// A push parser for one JSON text (RFC 8259) that arrives in pieces, as a
// request body does. It holds no more than a few bytes of its own: string
// contents are handed to the handler as they arrive, in pieces, so a string
// of any length costs nothing here. Libraries at hand deliver each string
// whole, which for an upload would mean a second copy of the secret.
//
// The parser checks the whole grammar: nesting, string escapes (surrogate
// pairs included), UTF-8 well-formedness, the number syntax, literals, and
// that nothing but white space follows the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::server {

// Receives the events of a JSON text in order. Returning false from any of
// them stops the parser: feed() then reports Status::stopped.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual bool objectStart() = 0;
  virtual bool objectEnd() = 0;
  virtual bool arrayStart() = 0;
  virtual bool arrayEnd() = 0;
  // A member name, whole; names longer than the parser's bound arrive cut
  // to it, with `cut` set.
  virtual bool key(std::string_view name, bool cut) = 0;
  // A string value: stringStart, then its decoded contents in any number of
  // pieces (escapes resolved, valid UTF-8 across all pieces), then stringEnd.
  virtual bool stringStart() = 0;
  virtual bool stringPiece(std::string_view piece) = 0;
  virtual bool stringEnd() = 0;
  // A number as written; numbers longer than the parser's bound arrive cut,
  // with `cut` set.
  virtual bool number(std::string_view text, bool cut) = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool null() = 0;
};

class JsonStream {
 public:
  enum class Status { more, done, malformed, stopped };

  // Names and numbers are kept up to this many bytes; nesting deeper than
  // kMaxDepth is malformed, which bounds the parser's own memory.
  static constexpr std::size_t kMaxKeptBytes = 64;
  static constexpr std::size_t kMaxDepth = 64;

  explicit JsonStream(JsonHandler& handler) : handler_(handler) {}

  // Takes the next piece of the text. Returns `more` while the text may go
  // on, `done` once a whole value has ended (white space may still follow),
  // `malformed` or `stopped` for good.
  Status feed(std::string_view bytes);
  // The text has ended: `done` when it held exactly one whole value.
  Status finish();

  // Bytes taken so far; where a malformed text went wrong.
  std::uint64_t offset() const { return offset_; }

 private:
  enum class State : std::uint8_t {
    value,           // a value must start
    afterValue,      // inside a container after a value, or at the top after it
    objectFirst,     // just after "{": a name or "}"
    objectKey,       // after ",": a name
    colon,           // after a name
    arrayFirst,      // just after "[": a value or "]"
    string,          // inside a string value or a name
    escape,          // after a backslash
    unicode,         // inside \uXXXX
    lowSurrogate,    // after a high surrogate escape: expects "\u"
    lowSurrogateU,   // after its backslash: expects "u"
    number,
    literal,
    end,             // the top-level value has ended
    failed,
  };
  // Where the number syntax stands.
  enum class NumberPart : std::uint8_t { sign, zero, integer, point, fraction, exponentMark, exponentSign, exponent };

  Status fail() { state_ = State::failed; return Status::malformed; }
  Status stop() { state_ = State::failed; return Status::stopped; }
  bool startValue(char c, Status& status);
  bool endValue();
  bool scanString(std::string_view bytes, std::size_t& i, Status& status);
  bool flushString(std::string_view bytes, std::size_t from, std::size_t to);
  bool emitDecoded(std::uint32_t codePoint);
  bool stepNumber(char c);
  bool endNumber();

  JsonHandler& handler_;
  State state_ = State::value;
  std::vector<char> stack_;  // '{' or '[' per open container
  bool inKey_ = false;       // the string being read is a member name
  std::string kept_;         // the name or number being read, up to kMaxKeptBytes
  bool keptCut_ = false;
  // UTF-8 inside a string: continuation bytes still expected, and the
  // allowed range of the next one (tighter right after some lead bytes).
  int utf8Pending_ = 0;
  std::uint8_t utf8Low_ = 0x80;
  std::uint8_t utf8High_ = 0xBF;
  std::uint32_t unicode_ = 0;  // \uXXXX being read
  int unicodeDigits_ = 0;
  std::uint32_t highSurrogate_ = 0;
  NumberPart numberPart_ = NumberPart::sign;
  std::string_view literal_;  // the rest of "true", "false" or "null" still expected
  std::uint64_t offset_ = 0;
};

}  // namespace vesk::server
