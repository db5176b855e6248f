/*
 * Parses IP addresses and lists of address blocks, and tells whether an address lies in one of the
 * blocks. Both families share one 16-byte form, IPv4 being held as ::ffff:a.b.c.d, so a single
 * bitwise comparison serves both. TrustedProxies::parse() brings each block into that form, and
 * contains() relies on it.
 */
#include "server/ip_blocks.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <string>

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

}  // namespace

// Commas inside double quotes don't split, and a backslash there hides the next character, so an
// escaped quote doesn't end the quoting. Quotes and backslashes stay in the items.
std::vector<std::string_view> splitList(std::string_view list) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  bool quoted = false;
  // The extra pass at list.size() closes an item that no comma follows; an empty list thus gives
  // one empty item.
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

bool IpAddress::isV4() const { return std::equal(kV4Mapped.begin(), kV4Mapped.end(), bytes.begin()); }

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  if (text.empty() || text.size() > INET6_ADDRSTRLEN) return std::nullopt;
  // inet_pton() needs a terminated string, which a view doesn't promise.
  const std::string copy(text);
  if (copy.find(':') == std::string::npos) return parseV4(copy);
  IpAddress address;
  if (inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) != 1) return std::nullopt;
  return address;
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
    // An IPv4-mapped address written in IPv6 form counts as IPv4 here, so its prefix length may be
    // at most 32.
    const unsigned width = address->isV4() ? 32 : 128;
    unsigned prefix = width;
    if (slash != std::string_view::npos) {
      const std::string_view digits = item.substr(slash + 1);
      // The check on `end` refuses trailing text such as "8x", which from_chars() alone would read
      // as 8.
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

}  // namespace vesk::server
