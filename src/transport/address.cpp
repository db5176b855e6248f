#include "transport/address.hpp"

#include <curl/curl.h>

#include <memory>
#include <utility>

#include "common/system.hpp"
#include "common/text.hpp"
#include "transport/messages.hpp"

namespace vesk {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

// The text with percent escapes resolved. The address has passed
// syntaxFault, so every "%" starts a well-formed escape, but a stray one is
// kept as it is anyway.
SecretBuffer percentDecoded(std::string_view text) {
  SecretBuffer out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) &&
        isHexDigit(text[i + 2])) {
      out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The host and port of the authority: after the user info, before the path.
std::string_view hostPort(std::string_view address, const AddressLayout& layout) {
  return address.substr(layout.hostBegin, layout.authorityEnd - layout.hostBegin);
}

// `:port` must be empty or ":" followed by digits only.
bool isOptionalPort(std::string_view colonPort) {
  if (colonPort.empty()) return true;
  if (colonPort.front() != ':') return false;
  for (char c : colonPort.substr(1)) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// User info holds letters, digits, "-._~", the sub-delimiters, ":" and
// percent escapes; an "@" is taken too, since only the last one ends it.
bool isUserInfoCharacter(char c) {
  return isAlpha(c) || isDigit(c) || std::string_view("-._~!$&'()*+,;=:%@").find(c) !=
                                          std::string_view::npos;
}

std::optional<std::string> hostPortFault(std::string_view hostAndPort) {
  if (!hostAndPort.empty() && hostAndPort.front() == '[') {
    const std::size_t close = hostAndPort.rfind(']');
    if (close == std::string_view::npos) return std::string(kMissingBracketCause);
    const std::string_view colonPort = hostAndPort.substr(close + 1);
    if (!isOptionalPort(colonPort)) return badPortCause(colonPort);
    return std::nullopt;
  }
  const std::size_t colon = hostAndPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view colonPort = hostAndPort.substr(colon);
  if (!isOptionalPort(colonPort)) return badPortCause(colonPort);
  return std::nullopt;
}

}  // namespace

AddressLayout layoutOf(std::string_view address) {
  AddressLayout layout;
  std::size_t rest = 0;
  if (!address.empty() && isAlpha(address.front())) {
    std::size_t i = 1;
    while (i < address.size() && (isAlpha(address[i]) || isDigit(address[i]) ||
                                  address[i] == '+' || address[i] == '-' || address[i] == '.')) {
      ++i;
    }
    if (i < address.size() && address[i] == ':') {
      layout.scheme = address.substr(0, i);
      rest = i + 1;
    }
  }
  if (address.substr(rest).starts_with("//")) {
    layout.hasAuthority = true;
    layout.authorityBegin = rest + 2;
    layout.authorityEnd = address.find_first_of("/?#", layout.authorityBegin);
    if (layout.authorityEnd == std::string_view::npos) layout.authorityEnd = address.size();
    // The last "@" ends the user info, so a stray "@" in a password can never
    // make part of it look like the host.
    const std::string_view authority =
        address.substr(layout.authorityBegin, layout.authorityEnd - layout.authorityBegin);
    const std::size_t at = authority.rfind('@');
    layout.hostBegin = at == std::string_view::npos ? layout.authorityBegin
                                                    : layout.authorityBegin + at + 1;
  } else {
    layout.authorityBegin = layout.hostBegin = layout.authorityEnd = rest;
  }
  return layout;
}

std::string withoutUserInfo(std::string_view address) {
  const AddressLayout layout = layoutOf(address);
  std::string out(address.substr(0, layout.authorityBegin));
  out += address.substr(layout.hostBegin);
  return out;
}

std::string maskedPassword(std::string_view address) {
  const AddressLayout layout = layoutOf(address);
  if (layout.hostBegin == layout.authorityBegin) return std::string(address);
  const std::string_view userInfo =
      address.substr(layout.authorityBegin, layout.hostBegin - 1 - layout.authorityBegin);
  const std::size_t colon = userInfo.find(':');
  if (colon == std::string_view::npos) return std::string(address);
  std::string out(address.substr(0, layout.authorityBegin + colon + 1));
  out += "***";
  out += address.substr(layout.hostBegin - 1);
  return out;
}

std::string hostName(std::string_view address) {
  const AddressLayout layout = layoutOf(address);
  std::string_view host = hostPort(address, layout);
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    host = host.substr(1, close == std::string_view::npos ? host.size() - 1 : close - 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  return lowerAscii(host);
}

std::string schemeOf(std::string_view address) { return lowerAscii(layoutOf(address).scheme); }

std::optional<UserInfo> userInfoOf(std::string_view address) {
  std::optional<UserInfo> info;
  const AddressLayout layout = layoutOf(address);
  if (layout.hostBegin == layout.authorityBegin) return info;
  const std::string_view userInfo =
      address.substr(layout.authorityBegin, layout.hostBegin - 1 - layout.authorityBegin);
  const std::size_t colon = userInfo.find(':');
  const std::string_view user = userInfo.substr(0, colon);
  const std::string_view password =
      colon == std::string_view::npos ? std::string_view() : userInfo.substr(colon + 1);
  info.emplace(UserInfo{percentDecoded(user), percentDecoded(password)});
  return info;
}

bool isDomainOrSubdomain(std::string_view host, std::string_view parent) {
  if (host == parent) return true;
  // An IPv6 literal or a zone has no subdomains.
  if (host.find_first_of(":%") != std::string_view::npos) return false;
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

std::optional<std::string> syntaxFault(std::string_view address) {
  for (char c : address) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) return std::string(kControlCharacterCause);
  }
  const AddressLayout layout = layoutOf(address);
  for (std::size_t i = address.find('%'); i != std::string_view::npos;
       i = address.find('%', i + 1)) {
    if (i + 2 >= address.size() || !isHexDigit(address[i + 1]) || !isHexDigit(address[i + 2])) {
      // Inside the user info the escape may be part of a password: name the
      // place, not the characters.
      if (i >= layout.authorityBegin && i < layout.hostBegin) {
        return std::string(kBadUserInfoEscapeCause);
      }
      return badEscapeCause(address.substr(i, 3));
    }
  }
  if (!layout.hasAuthority) {
    // With neither scheme nor "//", a colon before the first "/" would be
    // read as ending a scheme ("127.0.0.1:8080/..."): no URL reference has
    // that form.
    const std::string_view firstSegment = address.substr(0, address.find_first_of("/?#"));
    if (layout.scheme.empty() && firstSegment.find(':') != std::string_view::npos) {
      return std::string(kColonInFirstSegmentCause);
    }
    return std::nullopt;
  }
  // The user info goes out as Basic credentials, so it must be well formed
  // too; as above, the cause never quotes what may be a password.
  for (std::size_t i = layout.authorityBegin; i + 1 < layout.hostBegin; ++i) {
    if (!isUserInfoCharacter(address[i])) return std::string(kBadUserInfoCharacterCause);
  }
  if (auto fault = hostPortFault(hostPort(address, layout))) return fault;

  const std::string scheme = lowerAscii(layout.scheme);
  if ((scheme != "http" && scheme != "https") || hostName(address).empty()) return std::nullopt;
  // libcurl is handed the address without its user info, so that is what its
  // parser has to accept.
  const std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>> url(curl_url());
  if (!url) return std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY));
  const std::string plain = withoutUserInfo(address);
  const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, plain.c_str(), 0);
  if (code != CURLUE_OK) return std::string(curl_url_strerror(code));
  return std::nullopt;
}

}  // namespace vesk
