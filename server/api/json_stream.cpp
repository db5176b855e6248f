/*
 * Parses one JSON text fed in pieces of any size and reports it as handler calls, without storing
 * the text: string values go out in parts, and only member names, numbers and a literal's first
 * letter are kept. feed() runs a state machine byte by byte and leaves runs of string contents to
 * scanString(). Progress lives in members, so a cut may fall anywhere, even inside an escape or a
 * character. A handler call that returns false ends the parse. After the last piece finish() must
 * be called, since a number at the top level ends only with the text.
 */
#include "server/api/json_stream.hpp"

#include <array>

#include "common/text.hpp"

namespace vesk::server {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// What a byte means inside a string: go on, end, escape, refuse, or a
// UTF-8 lead byte with the number of continuation bytes it announces.
enum : std::uint8_t { kPlain, kQuote, kBackslash, kRefused, kLead1, kLead2, kLead3 };

constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    std::uint8_t cls = kPlain;
    if (b < 0x20 || (b >= 0x80 && b < 0xC2) || b > 0xF4) cls = kRefused;  // controls, stray and overlong leads
    else if (b == '"') cls = kQuote;
    else if (b == '\\') cls = kBackslash;
    else if (b >= 0xC2 && b <= 0xDF) cls = kLead1;
    else if (b >= 0xE0 && b <= 0xEF) cls = kLead2;
    else if (b >= 0xF0) cls = kLead3;
    table[static_cast<std::size_t>(b)] = cls;
  }
  return table;
}();

}  // namespace

bool JsonStream::startValue(char c, Status& status) {
  switch (c) {
    case '{':
    case '[':
      // Checked before the push and before the handler hears of the container, so stack_ never
      // holds more than kMaxDepth brackets.
      if (stack_.size() >= kMaxDepth) {
        status = fail();
        return false;
      }
      stack_.push_back(c);
      if (!(c == '{' ? handler_.objectStart() : handler_.arrayStart())) {
        status = stop();
        return false;
      }
      state_ = c == '{' ? State::objectFirst : State::arrayFirst;
      return true;
    case '"':
      // A member name before this value left inKey_ true; without the reset the value's bytes
      // would go into kept_ instead of to the handler.
      inKey_ = false;
      if (!handler_.stringStart()) {
        status = stop();
        return false;
      }
      state_ = State::string;
      return true;
    case 't': literal_ = "rue"; break;
    case 'f': literal_ = "alse"; break;
    case 'n': literal_ = "ull"; break;
    default:
      if (c != '-' && !isDigit(c)) {
        status = fail();
        return false;
      }
      kept_.assign(1, c);
      keptCut_ = false;
      // A leading zero gets a part of its own that takes no further digit. In "01" the number ends
      // as 0, and the 1 then fails as a byte that cannot follow a value.
      numberPart_ = c == '-' ? NumberPart::sign : c == '0' ? NumberPart::zero : NumberPart::integer;
      state_ = State::number;
      return true;
  }
  kept_.assign(1, c);  // the literal's first letter tells which it is
  state_ = State::literal;
  return true;
}

// A value has ended: what may follow depends on what holds it.
bool JsonStream::endValue() {
  // A closed container must be popped before this, or the stack would name the wrong holder. The
  // result is always true, so that the call can end an && chain.
  state_ = stack_.empty() ? State::end : State::afterValue;
  return true;
}

// Writes the code point as UTF-8 and passes it on like raw text, so escapes work in names and
// values alike. U+00E9 becomes 0xC0 | 3 and 0x80 | 0x29, that is C3 A9. Surrogates must not come
// here; State::unicode filters them out.
bool JsonStream::emitDecoded(std::uint32_t cp) {
  char out[4];
  std::size_t n = 0;
  if (cp < 0x80) {
    out[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    out[n++] = static_cast<char>(0xC0 | (cp >> 6));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out[n++] = static_cast<char>(0xE0 | (cp >> 12));
    out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out[n++] = static_cast<char>(0xF0 | (cp >> 18));
    out[n++] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out[n++] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return flushString({out, n}, 0, n);
}

// Hands bytes [from, to) of a string's contents on: to the handler for a
// value, into the kept name for a member name.
bool JsonStream::flushString(std::string_view bytes, std::size_t from, std::size_t to) {
  if (to <= from) return true;
  if (!inKey_) return handler_.stringPiece(bytes.substr(from, to - from));
  // kept_ starts empty for a name and stops growing at kMaxKeptBytes, so the subtraction cannot
  // wrap. A longer name is cut, and keptCut_ tells the handler that it gets only the beginning.
  const std::size_t room = kMaxKeptBytes - kept_.size();
  if (to - from > room) {
    keptCut_ = true;
    to = from + room;
  }
  kept_.append(bytes.substr(from, to - from));
  return true;
}

// Reads a string's contents from bytes[i] on, up to its end, a backslash or
// the end of the piece. Returns false when the text ends the parse.
bool JsonStream::scanString(std::string_view bytes, std::size_t& i, Status& status) {
  const std::size_t start = i;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto b = static_cast<std::uint8_t>(bytes[i]);
    // This comes before the table, which refuses continuation bytes, and the count outlives the
    // piece, so E2 82 AC may be cut anywhere. A quote in the middle of a character falls outside
    // the range and is refused too.
    if (utf8Pending_ > 0) {
      if (b < utf8Low_ || b > utf8High_) {
        status = fail();
        return false;
      }
      --utf8Pending_;
      utf8Low_ = 0x80;
      utf8High_ = 0xBF;
      ++i;
      continue;
    }
    switch (kStringClass[b]) {
      case kPlain: ++i; continue;
      case kQuote: {
        if (!flushString(bytes, start, i)) {
          status = stop();
          return false;
        }
        ++i;
        bool go;
        if (inKey_) {
          go = handler_.key(kept_, keptCut_);
          state_ = State::colon;
        } else {
          go = handler_.stringEnd() && endValue();
        }
        if (!go) {
          status = stop();
          return false;
        }
        return true;
      }
      case kBackslash:
        // The text before the backslash goes out first, so that the decoded character lands after
        // it.
        if (!flushString(bytes, start, i)) {
          status = stop();
          return false;
        }
        ++i;
        state_ = State::escape;
        return true;
      case kRefused: status = fail(); return false;
      case kLead1: utf8Pending_ = 1; break;
      case kLead2:
        utf8Pending_ = 2;
        if (b == 0xE0) utf8Low_ = 0xA0;   // no overlong forms
        if (b == 0xED) utf8High_ = 0x9F;  // no surrogates
        break;
      default:
        utf8Pending_ = 3;
        if (b == 0xF0) utf8Low_ = 0x90;   // no overlong forms
        if (b == 0xF4) utf8High_ = 0x8F;  // nothing above U+10FFFF
        break;
    }
    ++i;
  }
  // The bytes belong to the caller and may be gone at the next call, so the rest is handed on now.
  // The cut may split a character, whose bytes then go out in two parts.
  if (!flushString(bytes, start, n)) {
    status = stop();
    return false;
  }
  return true;
}

// Moves through the number grammar by one byte. False means only that c is not part of the number:
// numberPart_ stays as it was, and endNumber() then decides whether the number may stop there.
// "-1.5e3" passes through sign, integer, point, fraction, exponentMark and exponent.
bool JsonStream::stepNumber(char c) {
  switch (numberPart_) {
    case NumberPart::sign:
      if (c == '0') numberPart_ = NumberPart::zero;
      else if (isDigit(c)) numberPart_ = NumberPart::integer;
      else return false;
      break;
    case NumberPart::zero:
      if (c == '.') numberPart_ = NumberPart::point;
      else if (c == 'e' || c == 'E') numberPart_ = NumberPart::exponentMark;
      else return false;
      break;
    case NumberPart::integer:
      if (c == '.') numberPart_ = NumberPart::point;
      else if (c == 'e' || c == 'E') numberPart_ = NumberPart::exponentMark;
      else if (!isDigit(c)) return false;
      break;
    case NumberPart::point:
      if (!isDigit(c)) return false;
      numberPart_ = NumberPart::fraction;
      break;
    case NumberPart::fraction:
      if (c == 'e' || c == 'E') numberPart_ = NumberPart::exponentMark;
      else if (!isDigit(c)) return false;
      break;
    case NumberPart::exponentMark:
      if (c == '+' || c == '-') numberPart_ = NumberPart::exponentSign;
      else if (isDigit(c)) numberPart_ = NumberPart::exponent;
      else return false;
      break;
    case NumberPart::exponentSign:
    case NumberPart::exponent:
      if (!isDigit(c)) return false;
      numberPart_ = NumberPart::exponent;
      break;
  }
  if (kept_.size() < kMaxKeptBytes) kept_ += c;
  else keptCut_ = true;
  return true;
}

// The number being read has met a byte that is not part of it (or the end
// of the text): it must be complete here.
bool JsonStream::endNumber() {
  switch (numberPart_) {
    case NumberPart::zero:
    case NumberPart::integer:
    case NumberPart::fraction:
    case NumberPart::exponent:
      return true;
    default:
      return false;
  }
}

// A result of done means that the text is complete so far: later pieces may add spaces, but any
// other byte fails.
JsonStream::Status JsonStream::feed(std::string_view bytes) {
  Status status = Status::more;
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  // offset_ holds the bytes of the earlier pieces, so adding i gives the place in the whole text.
  // scanString() moves the same i, which keeps this right inside strings.
  const auto failAt = [&](Status s) {
    offset_ += i;
    return s;
  };
  while (i < n) {
    const char c = bytes[i];
    switch (state_) {
      case State::string:
        if (!scanString(bytes, i, status)) return failAt(status);
        // scanString() has already moved i past what it read, so the ++i below must be skipped.
        continue;
      case State::value:
        if (isSpace(c)) break;
        if (!startValue(c, status)) return failAt(status);
        break;
      case State::afterValue:
        if (isSpace(c)) break;
        if (c == ',') {
          // After a comma neither state takes a closing bracket, which is how [1,] and {"a":1,}
          // are refused. stack_ is not empty here, as endValue() picks State::end when it is.
          state_ = stack_.back() == '{' ? State::objectKey : State::value;
        } else if ((c == '}' && stack_.back() == '{') || (c == ']' && stack_.back() == '[')) {
          stack_.pop_back();
          if (!(c == '}' ? handler_.objectEnd() : handler_.arrayEnd())) return failAt(stop());
          endValue();
        } else {
          return failAt(fail());
        }
        break;
      case State::objectFirst:
      case State::objectKey:
        if (isSpace(c)) break;
        if (c == '"') {
          inKey_ = true;
          kept_.clear();
          keptCut_ = false;
          state_ = State::string;
        } else if (c == '}' && state_ == State::objectFirst) {
          stack_.pop_back();
          if (!handler_.objectEnd()) return failAt(stop());
          endValue();
        } else {
          return failAt(fail());
        }
        break;
      case State::colon:
        if (isSpace(c)) break;
        if (c != ':') return failAt(fail());
        state_ = State::value;
        break;
      case State::arrayFirst:
        if (isSpace(c)) break;
        if (c == ']') {
          stack_.pop_back();
          if (!handler_.arrayEnd()) return failAt(stop());
          endValue();
        } else if (!startValue(c, status)) {
          return failAt(status);
        }
        break;
      case State::escape: {
        char decoded = 0;
        switch (c) {
          case '"': decoded = '"'; break;
          case '\\': decoded = '\\'; break;
          case '/': decoded = '/'; break;
          case 'b': decoded = '\b'; break;
          case 'f': decoded = '\f'; break;
          case 'n': decoded = '\n'; break;
          case 'r': decoded = '\r'; break;
          case 't': decoded = '\t'; break;
          case 'u':
            unicode_ = 0;
            unicodeDigits_ = 0;
            state_ = State::unicode;
            break;
          default: return failAt(fail());
        }
        if (state_ == State::escape) {
          if (!emitDecoded(static_cast<std::uint8_t>(decoded))) return failAt(stop());
          state_ = State::string;
        }
        break;
      }
      case State::unicode: {
        const int digit = hexDigitValue(c);
        if (digit < 0) return failAt(fail());
        unicode_ = unicode_ << 4 | static_cast<std::uint32_t>(digit);
        if (++unicodeDigits_ < 4) break;
        const std::uint32_t cp = unicode_;
        const bool high = cp >= 0xD800 && cp <= 0xDBFF;
        const bool low = cp >= 0xDC00 && cp <= 0xDFFF;
        if (highSurrogate_ != 0) {
          // Only a low surrogate may follow a high one.
          if (!low) return failAt(fail());
          // For D83D followed by DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
          // highSurrogate_ is cleared next, or a later escape would be taken for a second half
          // too.
          const std::uint32_t joined = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (cp - 0xDC00);
          highSurrogate_ = 0;
          if (!emitDecoded(joined)) return failAt(stop());
          state_ = State::string;
        } else if (high) {
          highSurrogate_ = cp;
          state_ = State::lowSurrogate;
        } else if (low) {
          return failAt(fail());  // a lone low surrogate stands for no character
        } else {
          if (!emitDecoded(cp)) return failAt(stop());
          state_ = State::string;
        }
        break;
      }
      case State::lowSurrogate:
        // The second half must follow at once as another escape; any other byte leaves the high
        // surrogate without its partner.
        if (c != '\\') return failAt(fail());
        state_ = State::lowSurrogateU;
        break;
      case State::lowSurrogateU:
        if (c != 'u') return failAt(fail());
        unicode_ = 0;
        unicodeDigits_ = 0;
        state_ = State::unicode;
        break;
      case State::number:
        if (stepNumber(c)) break;
        if (!endNumber()) return failAt(fail());
        if (!handler_.number(kept_, keptCut_)) return failAt(stop());
        endValue();
        continue;  // the byte after the number is read in the new state
      case State::literal:
        // literal_ holds the letters still to come, so true may be cut after "tr" and go on with
        // "ue" in the next piece.
        if (c != literal_.front()) return failAt(fail());
        literal_.remove_prefix(1);
        if (literal_.empty()) {
          const char which = kept_.front();
          const bool go = which == 'n' ? handler_.null() : handler_.boolean(which == 't');
          if (!go) return failAt(stop());
          endValue();
        }
        break;
      case State::end:
        if (!isSpace(c)) return failAt(fail());
        break;
      case State::failed:
        return failAt(Status::malformed);
    }
    ++i;
  }
  offset_ += n;
  return state_ == State::end ? Status::done : Status::more;
}

JsonStream::Status JsonStream::finish() {
  if (state_ == State::failed) return Status::malformed;
  // In a text that is just 42, no byte follows to end the number, so it is handed over here.
  // Inside an open array the number is reported as well, but endValue() then picks
  // State::afterValue and the text is refused.
  if (state_ == State::number) {
    if (!endNumber()) return fail();
    if (!handler_.number(kept_, keptCut_)) return stop();
    endValue();
  }
  return state_ == State::end ? Status::done : fail();
}

}  // namespace vesk::server
