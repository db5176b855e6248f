// Addresses of the sharing service, handled as text: the base, upload and
// viewer addresses, the share link, and the pieces of an address that the
// exchange and its messages need. Nothing here re-serialises a URL, so what
// the user typed stays as typed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// The option url without any of its trailing "/". A view into `url`.
std::string_view baseAddress(std::string_view url);
// The base address followed by "/api/cli", made in room reserved for it so
// that no outgrown copy of a password in the base is freed unwiped. It holds
// that password too: the caller wipes it.
std::string uploadAddress(std::string_view base);
// The base address followed by "/s/", the id, "#" and the fragment, with the
// base address's user information left out. The id stands unescaped.
std::string shareLink(std::string_view base, std::string_view id, std::string_view fragment);

// Where the pieces of an address stand, found by scanning its text.
struct AddressLayout {
  std::string_view scheme;          // without its ":"; empty when there is none
  bool hasAuthority = false;        // "//" follows the scheme (or opens the text)
  std::size_t authorityBegin = 0;   // first byte after "//"
  std::size_t hostBegin = 0;        // first byte after the user info and its "@"
  std::size_t authorityEnd = 0;     // the "/", "?" or "#" that ends it, or the size
};
AddressLayout layoutOf(std::string_view address);

// The address without its user information and "@".
std::string withoutUserInfo(std::string_view address);
// The address with the password of its user information replaced by "***".
std::string maskedPassword(std::string_view address);
// The host of the address in lower case, without port and brackets; empty
// when the address has no authority or an empty host.
std::string hostName(std::string_view address);

// The user name and password of the address's user information, with percent
// escapes resolved; nullopt when it has none. Both are credentials: they are
// wiped when the record dies, and a record moved from is wiped at once (a
// short string's bytes would otherwise stay behind in the one moved from).
struct UserInfo {
  std::string user;
  std::string password;

  UserInfo() = default;
  UserInfo(UserInfo&& other) noexcept;
  UserInfo& operator=(UserInfo&& other) noexcept;
  UserInfo(const UserInfo&) = delete;
  UserInfo& operator=(const UserInfo&) = delete;
  ~UserInfo();
};
std::optional<UserInfo> userInfoOf(std::string_view address);

// True when `host` is `parent` or a subdomain of it (both lower case).
bool isDomainOrSubdomain(std::string_view host, std::string_view parent);

// Why the address is not a well-formed URL reference (a control character, a
// malformed percent escape, a character that user info cannot hold, an
// unclosed "[" or a bad port, a colon in the first segment of an address
// without scheme and host; for an http or https address with a host,
// anything libcurl's URL parser refuses), or
// nullopt when it is well formed. A missing or foreign scheme or a missing
// host is no fault here: those fail when the request is sent.
std::optional<std::string> syntaxFault(std::string_view address);

}  // namespace vesk
