#include "service/messages.hpp"

#include <optional>

#include "common/text.hpp"
#include "service/address.hpp"

namespace vesk {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void appendEscape(std::string& out, std::string_view prefix, unsigned value) {
  out += prefix;
  out += kHexDigits[(value >> 4) & 0xf];
  out += kHexDigits[value & 0xf];
}

}  // namespace

std::string unsupportedSchemeCause(std::string_view scheme) {
  return "unsupported scheme " + quotedForm(scheme) + " (want http or https)";
}

std::string badEscapeCause(std::string_view escape) {
  return "invalid percent escape " + quotedForm(escape);
}

std::string badPortCause(std::string_view colonPort) {
  return "invalid port " + quotedForm(colonPort) + " after host";
}

std::string badRedirectCause(std::string_view location, std::string_view cause) {
  return "bad redirect target " + quotedForm(location) + ": " + std::string(cause);
}

std::string transportFailure(std::string_view method, std::string_view address,
                             std::string_view cause) {
  return std::string(method) + " " + quotedForm(maskedPassword(address)) + ": " +
         harmlessText(cause);
}

std::string addressFailure(std::string_view address, std::string_view cause) {
  return "parse " + quotedForm(maskedPassword(address)) + ": " + std::string(cause);
}

std::string refusalFailure(std::string_view statusText, std::string_view body) {
  return "server: " + harmlessText(statusText) + ": " + harmlessText(trimSpace(body));
}

std::string unexpectedAnswerFailure(std::string_view body) {
  return "unexpected server response: " + harmlessText(body);
}

std::string harmlessText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      // A service must not be able to move the cursor, retitle the window or
      // hide text on the user's terminal.
      if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f) {
        appendEscape(out, "\\x", byte);
      } else {
        out += text[pos];
      }
      ++pos;
      continue;
    }
    const std::optional<CodePoint> code = decodeUtf8(text, pos);
    if (!code) {
      if (byte <= 0x9f) {
        appendEscape(out, "\\x", byte);
      } else {
        out += text[pos];
      }
      ++pos;
      continue;
    }
    if (code->value <= 0x9f) {
      appendEscape(out, "\\u00", static_cast<unsigned>(code->value));
    } else {
      out.append(text.substr(pos, code->length));
    }
    pos += code->length;
  }
  return out;
}

}  // namespace vesk
