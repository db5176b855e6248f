#include "service/answer.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>

#include "common/json_reader.hpp"
#include "common/text.hpp"

namespace vesk {
namespace {

// Stands for every stray byte, in names and strings alike.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Appends `raw` to `out` (a std::string or a SecretBuffer) with U+FFFD for
// each byte that does not start a well-formed UTF-8 sequence.
template <class Out>
void appendMended(std::string_view raw, Out& out) {
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const auto code = decodeUtf8(raw, pos);
    if (!code) {
      out.append(kReplacement);
      ++pos;
      continue;
    }
    out.append(raw.substr(pos, code->length));
    pos += code->length;
  }
}

// The escaped UTF-16 unit at text[pos] ("\uXXXX"), or nullopt.
std::optional<char32_t> escapedUnit(std::string_view text, std::size_t pos) {
  if (text.size() - pos < 6 || text[pos] != '\\' || text[pos + 1] != 'u') return std::nullopt;
  char32_t value = 0;
  for (std::size_t i = pos + 2; i < pos + 6; ++i) {
    const int digit = hexDigitValue(text[i]);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<char32_t>(digit);
  }
  return value;
}

bool isHighSurrogate(char32_t unit) { return unit >= 0xd800 && unit <= 0xdbff; }
bool isLowSurrogate(char32_t unit) { return unit >= 0xdc00 && unit <= 0xdfff; }

// An escaped surrogate without its partner stands for U+FFFD in an answer,
// and what follows it is read on its own; the parser refuses such a text,
// so each is rewritten as the escape of U+FFFD, of the same length, before
// the text is read. Walks the strings only as far as it must to tell an
// escape from the text around it; the parser judges the rest. nullopt when
// nothing needs rewriting. The copy may hold a key, so it is a SecretBuffer.
std::optional<SecretBuffer> mendLoneSurrogates(std::string_view body) {
  std::optional<SecretBuffer> mended;
  bool inString = false;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const char c = body[pos];
    if (c == '"') inString = !inString;
    if (!inString || c != '\\') {
      ++pos;
      continue;
    }
    const auto unit = escapedUnit(body, pos);
    if (!unit) {
      pos += 2;  // a backslash and the character it escapes
      continue;
    }
    if (isHighSurrogate(*unit)) {
      const auto low = escapedUnit(body, pos + 6);
      if (low && isLowSurrogate(*low)) {
        pos += 12;
        continue;
      }
    } else if (!isLowSurrogate(*unit)) {
      pos += 6;
      continue;
    }
    if (!mended) mended.emplace(body);
    std::memcpy(mended->chars() + pos + 2, "FFFD", 4);
    pos += 6;
  }
  return mended;
}

// Where a top-level member's value goes.
struct Slot {
  enum class Kind { skip, text, secret, integer, id };
  Kind kind = Kind::skip;
  std::string* text = nullptr;                     // text, id
  SecretBuffer* secret = nullptr;                  // secret
  std::optional<std::int64_t>* integer = nullptr;  // integer
};

// The answers' rules: one object (or null, where allowed) whose members
// are routed by name. A string member takes a string value, mended, and
// passes over a value of another type; an integer member takes a whole
// number that an int64 holds and is left empty by anything else; the id
// takes a string or null and refuses anything else.
class AnswerMembers final : public JsonHandler {
 public:
  using Route = std::function<Slot(std::string_view name)>;

  AnswerMembers(Route route, bool nullAllowed) : route_(std::move(route)), nullAllowed_(nullAllowed) {}

  bool objectStart() override { return open(); }
  bool arrayStart() override { return depth_ > 0 && open(); }
  bool objectEnd() override { return close(); }
  bool arrayEnd() override { return close(); }

  bool key(std::string_view name, bool cut) override {
    if (depth_ != 1) return true;
    slot_ = Slot{};
    // A name too long to keep is none of the short names routed.
    if (cut) return true;
    std::string mended;
    appendMended(name, mended);
    slot_ = route_(mended);
    if (slot_.kind == Slot::Kind::integer) slot_.integer->reset();
    return true;
  }

  bool stringStart() override {
    if (depth_ == 0) return false;
    collecting_ = depth_ == 1 && slot_.kind != Slot::Kind::skip && slot_.kind != Slot::Kind::integer;
    raw_.clear();
    return true;
  }
  bool stringPiece(std::string_view piece) override {
    if (collecting_) raw_.append(piece);
    return true;
  }
  bool stringEnd() override {
    if (!collecting_) return true;
    collecting_ = false;
    if (slot_.kind == Slot::Kind::secret) {
      slot_.secret->clear();
      appendMended(raw_.text(), *slot_.secret);
    } else {
      std::string value;
      appendMended(raw_.text(), value);
      *slot_.text = std::move(value);
    }
    raw_.wipe();
    return true;
  }

  bool number(std::string_view text, bool cut) override {
    if (depth_ == 0) return false;
    if (depth_ != 1) return true;
    if (slot_.kind == Slot::Kind::id) return false;
    if (slot_.kind != Slot::Kind::integer || cut) return true;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc() && end == text.data() + text.size()) *slot_.integer = value;
    return true;
  }
  bool boolean(bool) override { return depth_ > 0 && !(depth_ == 1 && slot_.kind == Slot::Kind::id); }
  bool null() override { return depth_ > 0 || nullAllowed_; }

 private:
  bool open() {
    if (depth_ == 1 && slot_.kind == Slot::Kind::id) return false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Route route_;
  bool nullAllowed_;
  std::size_t depth_ = 0;
  Slot slot_;
  bool collecting_ = false;
  SecretBuffer raw_;  // the string being read, before it is mended
};

// Reads `body` by the answers' rules; false when it is not one well-formed
// JSON value of the allowed kind or a member refused its value.
bool readAnswer(std::string_view body, AnswerMembers::Route route, bool nullAllowed = false) {
  const std::optional<SecretBuffer> mended = mendLoneSurrogates(body);
  AnswerMembers members(std::move(route), nullAllowed);
  // An answer may nest as deep as its length allows; the parser keeps its
  // own stack, never the call stack.
  const JsonRules rules{.maxDepth = body.size() + 1, .passStrayBytes = true, .secretStrings = true};
  return readJson(mended ? mended->text() : body, members, rules) == JsonReader::Status::done;
}

bool isIdName(std::string_view name) {
  return name.size() == 2 && (name[0] == 'i' || name[0] == 'I') &&
         (name[1] == 'd' || name[1] == 'D');
}

Slot textSlot(std::string& into) { return {.kind = Slot::Kind::text, .text = &into}; }
Slot integerSlot(std::optional<std::int64_t>& into) { return {.kind = Slot::Kind::integer, .integer = &into}; }

}  // namespace

std::optional<std::string> decodeUploadAnswer(std::string_view body) {
  std::string id;
  const auto route = [&id](std::string_view name) {
    return isIdName(name) ? Slot{.kind = Slot::Kind::id, .text = &id} : Slot{};
  };
  if (!readAnswer(body, route, true)) return std::nullopt;
  return id;
}

std::optional<Refusal> decodeRefusal(std::string_view body) {
  Refusal refusal;
  const auto route = [&refusal](std::string_view name) {
    if (name == "error") return textSlot(refusal.error);
    if (name == "code") return textSlot(refusal.code);
    if (name == "available_at") return textSlot(refusal.availableAt);
    if (name == "lease_ends_in") return integerSlot(refusal.leaseEndsIn);
    return Slot{};
  };
  if (!readAnswer(body, route)) return std::nullopt;
  return refusal;
}

std::optional<KeyRelease> decodeKeyRelease(std::string_view body) {
  std::optional<KeyRelease> release(std::in_place);
  KeyRelease& r = *release;
  const auto route = [&r](std::string_view name) {
    if (name == "key") return Slot{.kind = Slot::Kind::secret, .secret = &r.key};
    if (name == "expires_at") return textSlot(r.expiresAt);
    if (name == "views_left") return integerSlot(r.viewsLeft);
    return Slot{};
  };
  if (!readAnswer(body, route)) release.reset();
  return release;
}

std::optional<SecretState> decodeSecretState(std::string_view body) {
  SecretState state;
  const auto route = [&state](std::string_view name) {
    if (name == "state") return textSlot(state.state);
    if (name == "expires_at") return textSlot(state.expiresAt);
    if (name == "available_at") return textSlot(state.availableAt);
    if (name == "views_left") return integerSlot(state.viewsLeft);
    if (name == "retry_after") return integerSlot(state.retryAfter);
    if (name == "lease_ends_in") return integerSlot(state.leaseEndsIn);
    return Slot{};
  };
  if (!readAnswer(body, route)) return std::nullopt;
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
