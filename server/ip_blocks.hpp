// IP addresses and blocks of them, as the settings name trusted proxies
// and as the service keeps clients apart.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/failure.hpp"

namespace vesk::server {

// An IPv4 or IPv6 address; an IPv4 address is held in its IPv4-mapped
// IPv6 form, so that both kinds compare and match blocks alike.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};

  bool isV4() const;
  bool operator==(const IpAddress&) const = default;
};

// Reads "192.0.2.1", "2001:db8::1" or "::ffff:192.0.2.1"; nullopt for
// anything else (brackets, ports and zones included).
std::optional<IpAddress> parseIpAddress(std::string_view text);

// Splits `list` at the commas that stand outside double quotes, each item
// trimmed of blanks.
std::vector<std::string_view> splitList(std::string_view list);

// Peers whose word on the client's address is taken.
class TrustedProxies {
 public:
  TrustedProxies() = default;

  // "BLOCK,BLOCK,...": blocks such as 10.0.0.0/8 or ::1/128, a bare address
  // standing for itself, blanks allowed around the commas. Fails with a
  // message quoting the first block at fault.
  static Result<TrustedProxies> parse(std::string_view list);

  bool contains(const IpAddress& address) const;
  bool empty() const { return blocks_.empty(); }
  bool operator==(const TrustedProxies&) const = default;

 private:
  struct Block {
    IpAddress base;     // with the bits past the prefix cleared
    unsigned prefix{};  // of the 128 bits, IPv4 blocks counting the 96 of the mapped form
    bool operator==(const Block&) const = default;
  };
  std::vector<Block> blocks_;
};

}  // namespace vesk::server
