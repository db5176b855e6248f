#include "server/http/client_address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include "common/text.hpp"

namespace vesk::server {
namespace {

constexpr std::array<std::uint8_t, 12> kV4Mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<IpAddress> parseV4(const std::string& text) {
  std::array<std::uint8_t, 4> v4{};
  if (inet_pton(AF_INET, text.c_str(), v4.data()) != 1) return std::nullopt;
  IpAddress address;
  std::copy(kV4Mapped.begin(), kV4Mapped.end(), address.bytes.begin());
  std::copy(v4.begin(), v4.end(), address.bytes.begin() + 12);
  return address;
}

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

// Splits `list` at the commas that stand outside double quotes.
std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  bool quoted = false;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size() && list[i] == '\\' && quoted) {
      ++i;
    } else if (i < list.size() && list[i] == '"') {
      quoted = !quoted;
    } else if (i == list.size() || (list[i] == ',' && !quoted)) {
      items.push_back(trimBlanks(list.substr(start, i - start)));
      start = i + 1;
    }
  }
  return items;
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

bool IpAddress::isV4() const { return std::equal(kV4Mapped.begin(), kV4Mapped.end(), bytes.begin()); }

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  const std::string copy(text);
  if (copy.find(':') == std::string::npos) return parseV4(copy);
  IpAddress address;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
  return address;
}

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

Result<TrustedProxies> TrustedProxies::parse(std::string_view list) {
  TrustedProxies trusted;
  for (const std::string_view item : splitList(list)) {
    const auto refuse = [&](std::string_view why) {
      return fail(quotedForm(item) + ": " + std::string(why));
    };
    if (item.empty()) return fail("an empty address block; separate blocks with one comma");
    const std::size_t slash = item.find('/');
    const auto address = parseIpAddress(item.substr(0, slash));
    if (!address) return refuse("not an IPv4 or IPv6 address, such as 10.0.0.0/8 or ::1");
    const unsigned width = address->isV4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
      const std::string_view digits = item.substr(slash + 1);
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
      if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size() || prefix > width) {
        return refuse("the prefix length must be a number from 0 to " + std::to_string(width));
      }
    }
    Block block{*address, prefix + (128 - width)};
    for (unsigned bit = block.prefix; bit < 128; ++bit) {
      block.base.bytes[bit / 8] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
    }
    trusted.blocks_.push_back(block);
  }
  return trusted;
}

bool TrustedProxies::contains(const IpAddress& address) const {
  return std::any_of(blocks_.begin(), blocks_.end(), [&](const Block& block) {
    for (unsigned bit = 0; bit < block.prefix; ++bit) {
      const auto mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
      if ((address.bytes[bit / 8] & mask) != (block.base.bytes[bit / 8] & mask)) return false;
    }
    return true;
  });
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
