// Who a request comes from. The service's shares (connections, memory,
// uploads) are kept per client, and a client is an address: an IPv4
// address, or an IPv6 /64, which one subscriber usually has to itself.
//
// Behind a reverse proxy every connection comes from the proxy. For a peer
// named trusted, the client is the address that the proxy says it forwards
// for, read from the right of X-Forwarded-For (or of Forwarded when there
// is no X-Forwarded-For): the first address that is not itself a trusted
// proxy. What stands left of it was written by the client and is ignored.
// A peer not named trusted is the client, whatever its request says.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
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

// The name the service keeps a client's shares under: "192.0.2.1", or the
// /64 of an IPv6 address, "2001:db8:1:2::/64".
std::string clientKey(const IpAddress& address);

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

// The request's client: `peer` itself unless `trusted` holds it; then the
// address its forwarding header names, as above. `forwardedFor` and
// `forwarded` are the X-Forwarded-For and Forwarded values, each field of a
// kind joined by commas in the order received ("" when absent). Where the
// header names no address, or one that cannot be read, the client is the
// farthest trusted hop known: the left-most trusted address passed, else
// the peer.
IpAddress clientAddress(const IpAddress& peer, const TrustedProxies& trusted, std::string_view forwardedFor,
                        std::string_view forwarded);

}  // namespace vesk::server
