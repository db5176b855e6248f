#include "common/json_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <string>

#include "common/secret_buffer.hpp"

namespace vesk {
namespace {

namespace bj = boost::json;

// A handler that refuses sets an error, as the parser requires; this one
// tells the reader that the handler stopped, not the grammar.
const bj::error_code& stoppedByHandler() {
  static const bj::error_code code = make_error_code(boost::system::errc::operation_canceled);
  return code;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Turns the parser's callbacks into JsonHandler's events: names and numbers
// gathered up to the kept bound, a string's first piece announced.
class Adapter {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Adapter(JsonHandler& handler) : handler_(handler) {}

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code& ec) { return go(handler_.objectStart(), ec); }
  bool on_object_end(std::size_t, bj::error_code& ec) { return go(handler_.objectEnd(), ec); }
  bool on_array_begin(bj::error_code& ec) { return go(handler_.arrayStart(), ec); }
  bool on_array_end(std::size_t, bj::error_code& ec) { return go(handler_.arrayEnd(), ec); }

  bool on_key_part(bj::string_view part, std::size_t, bj::error_code&) {
    keep(part);
    return true;
  }
  bool on_key(bj::string_view part, std::size_t, bj::error_code& ec) {
    keep(part);
    const bool ok = handler_.key(kept_, cut_);
    clearKept();
    return go(ok, ec);
  }

  bool on_string_part(bj::string_view part, std::size_t, bj::error_code& ec) {
    if (!inString_) {
      inString_ = true;
      if (!handler_.stringStart()) return go(false, ec);
    }
    return go(part.empty() || handler_.stringPiece({part.data(), part.size()}), ec);
  }
  bool on_string(bj::string_view part, std::size_t n, bj::error_code& ec) {
    if (!on_string_part(part, n, ec)) return false;
    inString_ = false;
    return go(handler_.stringEnd(), ec);
  }

  bool on_number_part(bj::string_view part, bj::error_code&) {
    keep(part);
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view part, bj::error_code& ec) { return number(part, ec); }
  bool on_uint64(std::uint64_t, bj::string_view part, bj::error_code& ec) { return number(part, ec); }
  bool on_double(double, bj::string_view part, bj::error_code& ec) { return number(part, ec); }

  bool on_bool(bool value, bj::error_code& ec) { return go(handler_.boolean(value), ec); }
  bool on_null(bj::error_code& ec) { return go(handler_.null(), ec); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  static bool go(bool ok, bj::error_code& ec) {
    if (!ok) ec = stoppedByHandler();
    return ok;
  }
  void keep(bj::string_view part) {
    const std::size_t room = JsonReader::kMaxKeptBytes - kept_.size();
    if (part.size() > room) cut_ = true;
    kept_.append(part.data(), std::min(part.size(), room));
  }
  void clearKept() {
    kept_.clear();
    cut_ = false;
  }
  bool number(bj::string_view part, bj::error_code& ec) {
    keep(part);
    const bool ok = handler_.number(kept_, cut_);
    clearKept();
    return go(ok, ec);
  }

  JsonHandler& handler_;
  std::string kept_;
  bool cut_ = false;
  bool inString_ = false;
};

bj::parse_options optionsFor(const JsonRules& rules) {
  bj::parse_options options;
  options.max_depth = rules.maxDepth;
  options.allow_invalid_utf8 = rules.passStrayBytes;
  return options;
}

// The parser copies a string's contents through a buffer in its own frame
// once an escape has been met; that frame is gone when it returns, and this
// one, at least as large, lies over it.
[[gnu::noinline]] void wipeStackBelow() {
  std::uint8_t scratch[4 * BOOST_JSON_STACK_BUFFER_SIZE];
  wipeBytes(scratch);
}

}  // namespace

struct JsonReader::Parser {
  Parser(JsonHandler& handler, const JsonRules& rules) : parser(optionsFor(rules), handler) {}
  bj::basic_parser<Adapter> parser;
};

JsonReader::JsonReader(JsonHandler& handler, JsonRules rules)
    : parser_(std::make_unique<Parser>(handler, rules)), secretStrings_(rules.secretStrings) {}

JsonReader::~JsonReader() = default;

JsonReader::Status JsonReader::read(std::string_view bytes, bool more) {
  bj::error_code ec;
  const std::size_t taken = parser_->parser.write_some(more, bytes.data(), bytes.size(), ec);
  if (secretStrings_) wipeStackBelow();
  offset_ += taken;
  if (ec == stoppedByHandler()) return status_ = Status::stopped;
  if (ec) return status_ = Status::malformed;
  if (!parser_->parser.done()) return status_ = Status::more;
  // The parser stops where the value and the white space after it end.
  if (taken < bytes.size()) return status_ = Status::malformed;
  return status_ = Status::done;
}

JsonReader::Status JsonReader::feed(std::string_view bytes) {
  if (status_ == Status::more) return read(bytes, true);
  if (status_ != Status::done) return status_;
  // After the value only white space may follow; the parser itself would
  // take a second value for a new text.
  for (const char c : bytes) {
    if (!isJsonSpace(c)) return status_ = Status::malformed;
    ++offset_;
  }
  return status_;
}

JsonReader::Status JsonReader::finish() {
  if (status_ == Status::more) read({}, false);
  return status_ == Status::done ? Status::done
         : status_ == Status::stopped ? Status::stopped
                                      : (status_ = Status::malformed);
}

JsonReader::Status readJson(std::string_view text, JsonHandler& handler, JsonRules rules) {
  JsonReader reader(handler, rules);
  const JsonReader::Status status = reader.feed(text);
  if (status != JsonReader::Status::more && status != JsonReader::Status::done) return status;
  return reader.finish();
}

}  // namespace vesk
