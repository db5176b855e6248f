#include "server/http/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "common/text.hpp"

namespace vesk::server {
namespace {

// An address as proxies write it: bare, "[IPv6]", or either with ":PORT".
std::optional<IpAddress> parseNode(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    const auto address = parseIpAddress(text.substr(1, close - 1));
    if (!address || address->isV4()) return std::nullopt;
    return address;
  }
  // One colon is an IPv4 address and its port; more make an IPv6 address.
  const std::size_t colon = text.find(':');
  if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
    text = text.substr(0, colon);
  }
  return parseIpAddress(text);
}

// The node of each element of a Forwarded value ("for=192.0.2.1;proto=https,
// for=\"[2001:db8::1]:443\""), in order; "" for an element without one.
std::vector<std::string_view> forwardedNodes(std::string_view value) {
  std::vector<std::string_view> nodes;
  for (const std::string_view element : splitList(value)) {
    std::string_view node;
    std::string_view pairs = element;
    while (!pairs.empty()) {
      // A quoted value holds no ';' that matters here: nodes have none.
      const std::size_t semicolon = pairs.find(';');
      const std::string_view pair = trimBlanks(pairs.substr(0, semicolon));
      pairs = semicolon == std::string_view::npos ? std::string_view{} : pairs.substr(semicolon + 1);
      const std::size_t equals = pair.find('=');
      if (equals == std::string_view::npos || !equalsIgnoringCase(trimBlanks(pair.substr(0, equals)), "for")) continue;
      node = trimBlanks(pair.substr(equals + 1));
      if (node.size() >= 2 && node.front() == '"' && node.back() == '"') node = node.substr(1, node.size() - 2);
    }
    nodes.push_back(node);
  }
  return nodes;
}

}  // namespace

std::string clientKey(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.isV4()) {
    inet_ntop(AF_INET, address.bytes.data() + 12, text, sizeof text);
    return text;
  }
  std::array<std::uint8_t, 16> prefix = address.bytes;
  std::fill(prefix.begin() + 8, prefix.end(), 0);
  inet_ntop(AF_INET6, prefix.data(), text, sizeof text);
  return std::string(text) + "/64";
}

IpAddress clientAddress(const IpAddress& peer, const TrustedProxies& trusted, std::string_view forwardedFor,
                        std::string_view forwarded) {
  if (!trusted.contains(peer)) return peer;
  // The right-most hop was written by the proxy that reached us, each one
  // left of it by the proxy before; the first that no trusted proxy wrote
  // is the client's own address.
  std::vector<std::string_view> hops;
  if (!trimBlanks(forwardedFor).empty()) hops = splitList(forwardedFor);
  else if (!trimBlanks(forwarded).empty()) hops = forwardedNodes(forwarded);
  IpAddress farthest = peer;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    const auto address = parseNode(*hop);
    if (!address) break;
    if (!trusted.contains(*address)) return *address;
    farthest = *address;
  }
  return farthest;
}

}  // namespace vesk::server
