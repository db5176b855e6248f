// Share links both ways: formed by appending text to the base address, and
// taken apart again at the same marks.
#include <optional>
#include <utility>

#include "common/protocol.hpp"
#include "common/text.hpp"
#include "service/messages.hpp"
#include "service/service.hpp"
#include "transport/transport.hpp"

namespace vesk {
namespace {

using protocol::kIdBytes;
using protocol::kIdLength;
using protocol::kKeySuffix;
using protocol::kOpenPath;
using protocol::kSecretPath;
using protocol::kUploadPath;
using protocol::kViewerPath;

constexpr char kFragmentMark = '#';
// "#" percent-encoded, as some mail and chat programs pass a link on.
constexpr std::string_view kEncodedFragmentMark = "%23";
// What pasting may leave around a link: marks of the sentence it stood in,
// and a space percent-encoded. No link begins or ends with any of them.
constexpr std::string_view kOpeningMarks = "<([{\"'";
constexpr std::string_view kClosingMarks = ".,;:!?)]}>'\"";
constexpr std::string_view kEncodedSpace = "%20";

std::unexpected<Failure> damaged(std::string message) {
  return fail(FailureKind::damagedLink, std::move(message));
}

// White space, and characters that show nothing (a zero-width space, a
// byte order mark): never part of a link.
bool isBlankOrInvisible(char32_t c) { return isWhiteSpace(c) || isInvisible(c); }

// The well-formed character that ends `text`, if any.
std::optional<CodePoint> lastCharacter(std::string_view text) {
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    const std::size_t at = text.size() - length;
    const bool continues = (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    if (continues) continue;
    const auto code = decodeUtf8(text, at);
    if (code && code->length == length) return code;
    break;
  }
  return std::nullopt;
}

}  // namespace

std::string_view pastedLink(std::string_view text) {
  for (;;) {
    if (!text.empty() && kClosingMarks.find(text.back()) != std::string_view::npos) {
      text.remove_suffix(1);
    } else if (text.ends_with(kEncodedSpace)) {
      text.remove_suffix(kEncodedSpace.size());
    } else if (const auto last = lastCharacter(text); last && isBlankOrInvisible(last->value)) {
      text.remove_suffix(last->length);
    } else {
      break;
    }
  }
  for (;;) {
    if (!text.empty() && kOpeningMarks.find(text.front()) != std::string_view::npos) {
      text.remove_prefix(1);
    } else if (const auto first = text.empty() ? std::nullopt : decodeUtf8(text, 0);
               first && isBlankOrInvisible(first->value)) {
      text.remove_prefix(first->length);
    } else {
      break;
    }
  }
  return text;
}

std::string_view baseAddress(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

SecretBuffer uploadAddress(std::string_view base) {
  SecretBuffer address;
  address.reserve(base.size() + kUploadPath.size());
  address.append(base);
  address.append(kUploadPath);
  return address;
}

SecretBuffer shareLink(std::string_view base, std::string_view id, std::string_view fragment) {
  SecretBuffer link(withoutUserInfo(base));
  link.append(kViewerPath);
  link.append(id);
  link.push_back(kFragmentMark);
  link.append(fragment);
  return link;
}

std::string openAddress(std::string_view base, std::string_view id) {
  std::string address(base);
  address += kOpenPath;
  address += id;
  return address;
}

std::string keyAddress(std::string_view base, std::string_view id) {
  return openAddress(base, id) + std::string(kKeySuffix);
}

std::string secretAddress(std::string_view base, std::string_view id) {
  std::string address(base);
  address += kSecretPath;
  address += id;
  return address;
}

Result<LinkParts> parseShareLink(std::string_view pasted, KeyInLink key) {
  const std::string_view link = pastedLink(pasted);
  // The fragment holds no "#", while a base address may (its appended text
  // then stands in its own fragment): the last "#" is the one shareLink put.
  // Without one, a "%23" after the last "/s/" stands for it.
  std::size_t mark = link.rfind(kFragmentMark);
  std::size_t markSize = 1;
  if (mark == std::string_view::npos) {
    const std::size_t encoded = link.rfind(kEncodedFragmentMark);
    const std::size_t path = link.rfind(kViewerPath);
    if (encoded != std::string_view::npos && path != std::string_view::npos && encoded > path) {
      mark = encoded;
      markSize = kEncodedFragmentMark.size();
    }
  }
  if (mark == std::string_view::npos) {
    if (key == KeyInLink::needed) return damaged(std::string(kLinkWithoutKey));
    mark = link.size();
  }
  const std::string_view viewer = link.substr(0, mark);
  const std::size_t path = viewer.rfind(kViewerPath);
  if (path == std::string_view::npos) return damaged(std::string(kLinkWithoutId));
  const std::string_view id = viewer.substr(path + kViewerPath.size());
  if (id.size() != kIdLength) return damaged(badLinkId(id.size()));
  const auto idBytes = decodeBase64Url(id);
  if (!idBytes || idBytes->size() != kIdBytes) return damaged(badLinkId(id.size()));
  const std::string_view base = viewer.substr(0, path);
  const std::string scheme = schemeOf(base);
  if ((scheme != "http" && scheme != "https") || hostName(base).empty()) {
    return damaged(std::string(kLinkNotHttp));
  }
  Result<LinkParts> parts(std::in_place);
  parts->base = base;
  parts->id = id;
  if (mark < link.size()) parts->fragment.assign(link.substr(mark + markSize));
  return parts;
}

}  // namespace vesk
