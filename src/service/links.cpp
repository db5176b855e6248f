// Share links both ways: formed by appending text to the base address, and
// taken apart again at the same marks.
#include <utility>

#include "common/text.hpp"
#include "service/messages.hpp"
#include "service/service.hpp"
#include "transport/transport.hpp"

namespace vesk {
namespace {

constexpr std::string_view kViewerPath = "/s/";
constexpr std::string_view kUploadPath = "/api/cli";
constexpr std::string_view kOpenPath = "/api/open/";
constexpr std::string_view kKeyPath = "/key";
constexpr std::string_view kSecretPath = "/api/secret/";
constexpr char kFragmentMark = '#';
// A vesk-server's ids: 16 random bytes in unpadded base64url.
constexpr std::size_t kIdLength = 22;
constexpr std::size_t kIdBytes = 16;

std::unexpected<Failure> damaged(std::string message) {
  return fail(FailureKind::damagedLink, std::move(message));
}

}  // namespace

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
  return openAddress(base, id) + std::string(kKeyPath);
}

std::string secretAddress(std::string_view base, std::string_view id) {
  std::string address(base);
  address += kSecretPath;
  address += id;
  return address;
}

Result<LinkParts> parseShareLink(std::string_view link, KeyInLink key) {
  // The fragment holds no "#", while a base address may (its appended text
  // then stands in its own fragment): the last "#" is the one shareLink put.
  std::size_t mark = link.rfind(kFragmentMark);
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
  if (mark < link.size()) parts->fragment.assign(link.substr(mark + 1));
  return parts;
}

}  // namespace vesk
