// Addresses handled as text: the pieces of an address that the exchange and
// its messages need. Nothing here re-serialises a URL, so what the user
// typed stays as typed. Private to transport; syntaxFault, withoutUserInfo,
// schemeOf and hostName are public in transport.hpp.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "transport/transport.hpp"

namespace vesk {

// Where the pieces of an address stand, found by scanning its text.
struct AddressLayout {
  std::string_view scheme;          // without its ":"; empty when there is none
  bool hasAuthority = false;        // "//" follows the scheme (or opens the text)
  std::size_t authorityBegin = 0;   // first byte after "//"
  std::size_t hostBegin = 0;        // first byte after the user info and its "@"
  std::size_t authorityEnd = 0;     // the "/", "?" or "#" that ends it, or the size
};
AddressLayout layoutOf(std::string_view address);

// The address with the password of its user information replaced by "***".
std::string maskedPassword(std::string_view address);

// The user name and password of the address's user information, with percent
// escapes resolved; nullopt when it has none. Both are credentials.
struct UserInfo {
  SecretBuffer user;
  SecretBuffer password;
};
std::optional<UserInfo> userInfoOf(std::string_view address);

// True when `host` is `parent` or a subdomain of it (both lower case).
bool isDomainOrSubdomain(std::string_view host, std::string_view parent);

}  // namespace vesk
