// The one JSON reader (RFC 8259) of every program: Boost.JSON's streaming
// parser under a small interface of events. A text may arrive in pieces, as
// a request body does; string contents reach the handler in pieces too, so
// a string of any length costs the reader nothing of its own. Each caller's
// own rules (which members, which types, what a wrong one means) live in
// its handler.
//
// The parser checks the whole grammar: nesting up to a bound, string
// escapes (surrogate pairs included), UTF-8 well-formedness, the number
// syntax, literals, and that nothing but white space follows the value.
// It refuses two texts that the grammar allows: a number whose exponent
// does not fit 32 bits, and an escaped surrogate without its partner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vesk {

// Receives the events of a JSON text in order. Returning false from any of
// them stops the reader: feed() then reports Status::stopped.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual bool objectStart() = 0;
  virtual bool objectEnd() = 0;
  virtual bool arrayStart() = 0;
  virtual bool arrayEnd() = 0;
  // A member name, whole; names longer than JsonReader::kMaxKeptBytes arrive
  // cut to it, with `cut` set.
  virtual bool key(std::string_view name, bool cut) = 0;
  // A string value: stringStart, then its decoded contents in any number of
  // pieces (escapes resolved), then stringEnd.
  virtual bool stringStart() = 0;
  virtual bool stringPiece(std::string_view piece) = 0;
  virtual bool stringEnd() = 0;
  // A number as written; numbers longer than kMaxKeptBytes arrive cut, with
  // `cut` set.
  virtual bool number(std::string_view text, bool cut) = 0;
  virtual bool boolean(bool value) = 0;
  virtual bool null() = 0;
};

struct JsonRules {
  // Nesting deeper than this is malformed, which bounds the reader's memory.
  std::size_t maxDepth = 64;
  // Bytes that are not well-formed UTF-8 pass into names and strings as
  // they are, for a handler that mends them itself; otherwise malformed.
  bool passStrayBytes = false;
  // The strings are secret: what the parser's own scratch space on the
  // stack held of them is wiped after every piece.
  bool secretStrings = false;
};

class JsonReader {
 public:
  enum class Status { more, done, malformed, stopped };

  // Names and numbers are kept up to this many bytes.
  static constexpr std::size_t kMaxKeptBytes = 64;

  explicit JsonReader(JsonHandler& handler, JsonRules rules = {});
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Takes the next piece of the text. Returns `more` while the text may go
  // on, `done` once a whole value has ended (white space may still follow),
  // `malformed` or `stopped` for good.
  Status feed(std::string_view bytes);
  // The text has ended: `done` when it held exactly one whole value.
  Status finish();

  // Bytes taken so far; where a malformed text went wrong.
  std::uint64_t offset() const { return offset_; }

 private:
  struct Parser;

  Status read(std::string_view bytes, bool more);

  std::unique_ptr<Parser> parser_;
  bool secretStrings_;
  Status status_ = Status::more;
  std::uint64_t offset_ = 0;
};

// Reads one whole text; `done` when it is exactly one value.
JsonReader::Status readJson(std::string_view text, JsonHandler& handler, JsonRules rules = {});

}  // namespace vesk
