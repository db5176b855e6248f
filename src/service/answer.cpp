#include "service/answer.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

#include "common/text.hpp"

namespace vesk {
namespace {

constexpr char32_t kReplacement = 0xfffd;

// A strict reader of JSON text (RFC 8259) that walks the body once. Values
// other than the id are only checked, never kept, and nesting is followed
// with an explicit stack so that a deeply nested answer cannot exhaust the
// call stack.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ == text_.size(); }
  bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool peekDigit() const { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; }

  bool take(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }

  void skipSpace() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A string at the current position; its decoded text goes to `out` when
  // that is not null: a std::string or a SecretBuffer.
  template <class Out = std::string>
  bool string(Out* out) {
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      const auto byte = static_cast<unsigned char>(text_[pos_]);
      if (byte == '"') {
        ++pos_;
        return true;
      }
      if (byte == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      if (byte < 0x20) return false;
      if (byte < 0x80) {
        if (out) out->push_back(text_[pos_]);
        ++pos_;
        continue;
      }
      const auto code = decodeUtf8(text_, pos_);
      if (!code) {
        if (out) appendCode(*out, kReplacement);
        ++pos_;
        continue;
      }
      if (out) out->append(text_.substr(pos_, code->length));
      pos_ += code->length;
    }
    return false;
  }

  // Any value, checked and dropped.
  bool skipValue() {
    std::vector<char> open;  // the closing bracket of each open container
    for (;;) {
      skipSpace();
      if (peek('{') || peek('[')) {
        const char close = text_[pos_] == '{' ? '}' : ']';
        ++pos_;
        skipSpace();
        if (!take(close)) {
          open.push_back(close);
          if (close == '}' && !memberName(nullptr)) return false;
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // A value is complete: close what it completes, or go on to the next.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (take(',')) {
          if (open.back() == '}' && !memberName(nullptr)) return false;
          break;
        }
        if (!take(open.back())) return false;
        open.pop_back();
      }
    }
  }

  // A member's name and its ":", with white space around them.
  bool memberName(std::string* name) {
    skipSpace();
    if (!string<std::string>(name)) return false;
    skipSpace();
    if (!take(':')) return false;
    skipSpace();
    return true;
  }

  // A number at the current position; its value goes to `out` when it is a
  // whole number that an int64 holds, written without fraction or exponent.
  bool integer(std::optional<std::int64_t>& out) {
    const std::size_t start = pos_;
    if (!number()) return false;
    const std::string_view text = text_.substr(start, pos_ - start);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    out.reset();
    if (error == std::errc() && end == text.data() + text.size()) out = value;
    return true;
  }

 private:
  template <class Out>
  static void appendCode(Out& out, char32_t value) {
    char encoded[4];
    out.append(std::string_view(encoded, encodeUtf8(value, encoded)));
  }

  bool scalar() {
    if (peek('"')) return string<std::string>(nullptr);
    if (peek('t')) return literal("true");
    if (peek('f')) return literal("false");
    if (peek('n')) return literal("null");
    return number();
  }

  bool digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool number() {
    take('-');
    const bool nonZeroLead = pos_ < text_.size() && text_[pos_] >= '1' && text_[pos_] <= '9';
    if (!take('0') && !(nonZeroLead && digits())) return false;
    if (take('.') && !digits()) return false;
    if (take('e') || take('E')) {
      if (!take('+')) take('-');
      if (!digits()) return false;
    }
    return true;
  }

  std::optional<char32_t> hex4() {
    if (text_.size() - pos_ < 4) return std::nullopt;
    char32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const int digit = hexDigitValue(text_[pos_ + i]);
      if (digit < 0) return std::nullopt;
      value = value << 4 | static_cast<char32_t>(digit);
    }
    pos_ += 4;
    return value;
  }

  template <class Out>
  bool escape(Out* out) {
    ++pos_;  // the backslash
    if (pos_ >= text_.size()) return false;
    const char kind = text_[pos_++];
    char plain = 0;
    switch (kind) {
      case '"': plain = '"'; break;
      case '\\': plain = '\\'; break;
      case '/': plain = '/'; break;
      case 'b': plain = '\b'; break;
      case 'f': plain = '\f'; break;
      case 'n': plain = '\n'; break;
      case 'r': plain = '\r'; break;
      case 't': plain = '\t'; break;
      case 'u': break;
      default: return false;
    }
    if (kind != 'u') {
      if (out) out->push_back(plain);
      return true;
    }
    auto unit = hex4();
    if (!unit) return false;
    char32_t value = *unit;
    if (value >= 0xd800 && value <= 0xdbff) {
      // A high surrogate counts only with a low one escaped right after it;
      // otherwise it stands for U+FFFD and what follows is read on its own.
      value = kReplacement;
      if (text_.substr(pos_, 2) == "\\u") {
        const std::size_t mark = pos_;
        pos_ += 2;
        const auto low = hex4();
        if (low && *low >= 0xdc00 && *low <= 0xdfff) {
          value = 0x10000 + ((*unit - 0xd800) << 10) + (*low - 0xdc00);
        } else {
          pos_ = mark;
        }
      }
    } else if (value >= 0xdc00 && value <= 0xdfff) {
      value = kReplacement;
    }
    if (out) appendCode(*out, value);
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool isIdName(std::string_view name) {
  return name.size() == 2 && (name[0] == 'i' || name[0] == 'I') &&
         (name[1] == 'd' || name[1] == 'D');
}

// Reads one JSON object, white space around it allowed, and hands each
// member's name to `member`, which reads the value from the reader; false
// when the body is not exactly one well-formed object or `member` refused.
template <class Member>
bool forEachMember(std::string_view body, Member member) {
  JsonReader reader(body);
  reader.skipSpace();
  if (!reader.take('{')) return false;
  reader.skipSpace();
  if (!reader.take('}')) {
    for (;;) {
      std::string name;
      if (!reader.memberName(&name) || !member(name, reader)) return false;
      reader.skipSpace();
      if (reader.take('}')) break;
      if (!reader.take(',')) return false;
    }
  }
  reader.skipSpace();
  return reader.atEnd();
}

// A string member's value into `into` (a std::string or a SecretBuffer),
// replacing what it held; a value of another type is checked and passed
// over.
template <class Out>
bool stringOrSkip(JsonReader& reader, Out& into) {
  if (!reader.peek('"')) return reader.skipValue();
  into.clear();
  return reader.string(&into);
}

// A whole number member's value into `into`; a value of another type is
// checked and passed over, and leaves `into` empty.
bool integerOrSkip(JsonReader& reader, std::optional<std::int64_t>& into) {
  into.reset();
  if (reader.peek('-') || reader.peekDigit()) return reader.integer(into);
  return reader.skipValue();
}

}  // namespace

std::optional<std::string> decodeUploadAnswer(std::string_view body) {
  JsonReader reader(body);
  reader.skipSpace();
  std::string id;
  if (reader.literal("null")) {
    // Nothing to decode: the id stays empty.
  } else if (reader.take('{')) {
    reader.skipSpace();
    if (!reader.take('}')) {
      for (;;) {
        std::string name;
        if (!reader.memberName(&name)) return std::nullopt;
        if (!isIdName(name)) {
          if (!reader.skipValue()) return std::nullopt;
        } else if (reader.peek('"')) {
          std::string value;
          if (!reader.string(&value)) return std::nullopt;
          id = std::move(value);
        } else if (!reader.literal("null")) {
          return std::nullopt;  // an id that is neither a string nor null
        }
        reader.skipSpace();
        if (reader.take('}')) break;
        if (!reader.take(',')) return std::nullopt;
      }
    }
  } else {
    return std::nullopt;
  }
  reader.skipSpace();
  if (!reader.atEnd()) return std::nullopt;
  return id;
}

std::optional<Refusal> decodeRefusal(std::string_view body) {
  Refusal refusal;
  const bool read = forEachMember(body, [&refusal](const std::string& name, JsonReader& reader) {
    std::string* into = name == "error"          ? &refusal.error
                        : name == "code"         ? &refusal.code
                        : name == "available_at" ? &refusal.availableAt
                                                 : nullptr;
    return into != nullptr ? stringOrSkip(reader, *into) : reader.skipValue();
  });
  if (!read) return std::nullopt;
  return refusal;
}

std::optional<KeyRelease> decodeKeyRelease(std::string_view body) {
  std::optional<KeyRelease> release(std::in_place);
  const bool read = forEachMember(body, [&release](const std::string& name, JsonReader& reader) {
    if (name == "key") return stringOrSkip(reader, release->key);
    if (name == "expires_at") return stringOrSkip(reader, release->expiresAt);
    if (name == "views_left") return integerOrSkip(reader, release->viewsLeft);
    return reader.skipValue();
  });
  if (!read) release.reset();
  return release;
}

std::optional<SecretState> decodeSecretState(std::string_view body) {
  SecretState state;
  const bool read = forEachMember(body, [&state](const std::string& name, JsonReader& reader) {
    if (name == "state") return stringOrSkip(reader, state.state);
    if (name == "expires_at") return stringOrSkip(reader, state.expiresAt);
    if (name == "available_at") return stringOrSkip(reader, state.availableAt);
    if (name == "views_left") return integerOrSkip(reader, state.viewsLeft);
    if (name == "retry_after") return integerOrSkip(reader, state.retryAfter);
    return reader.skipValue();
  });
  if (!read) return std::nullopt;
  return state;
}

bool isPrintableId(std::string_view id) {
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto byte = static_cast<unsigned char>(id[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (byte == 0xc2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9f) {
      return false;
    }
  }
  return true;
}

}  // namespace vesk
