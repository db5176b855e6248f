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

#include <string>
#include <string_view>

#include "server/ip_blocks.hpp"

namespace vesk::server {

// The name the service keeps a client's shares under: "192.0.2.1", or the
// /64 of an IPv6 address, "2001:db8:1:2::/64".
std::string clientKey(const IpAddress& address);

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
