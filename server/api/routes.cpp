/*
 * Finds the table entry for a request target and lists the methods its path allows. routeOf()
 * strips the query and the base path, then tries each entry with fits(). The id it returns is a
 * view into the target, which must outlive it.
 */
#include "server/api/routes.hpp"

#include <array>
#include <utility>

#include "common/protocol.hpp"

namespace vesk::server {
namespace {

constexpr std::string_view kIdMark = ":id";

// Whether `path` fits `pattern`; the id's segment goes to `id`.
bool fits(const RouteEntry& route, std::string_view path, std::string_view& id) {
  const std::string_view pattern = route.path;
  const std::size_t mark = pattern.find(kIdMark);
  if (mark == std::string_view::npos) return path == pattern;
  const std::string_view before = pattern.substr(0, mark);
  const std::string_view after = pattern.substr(mark + kIdMark.size());
  // The length test keeps the parts before and after the id from matching the same characters.
  if (path.size() < before.size() + after.size() || !path.starts_with(before) || !path.ends_with(after)) {
    return false;
  }
  const std::string_view segment = path.substr(before.size(), path.size() - before.size() - after.size());
  // A slash in the segment would let an id pattern swallow deeper paths, such as that of an open's
  // key.
  if (segment.find('/') != std::string_view::npos || (segment.empty() && !route.anyId)) return false;
  id = segment;
  return true;
}

}  // namespace

std::string allowText(Methods methods) {
  constexpr std::array<std::pair<Method, std::string_view>, 4> kNames = {
      {{kGet, "GET"}, {kHead, "HEAD"}, {kPost, "POST"}, {kDelete, "DELETE"}}};
  std::string text;
  for (const auto& [method, name] : kNames) {
    if ((methods & method) == 0) continue;
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

Routed routeOf(std::span<const RouteEntry> table, std::string_view basePath, std::string_view target,
               Methods method) {
  Routed routed;
  const std::string_view path = target.substr(0, target.find('?'));
  if (!path.starts_with('/') || !path.starts_with(basePath)) return routed;
  const std::string_view rest = path.substr(basePath.size());
  for (const RouteEntry& route : table) {
    std::string_view id;
    if (!fits(route, rest, id)) continue;
    // Gathered over every entry that fits, so a path with separate GET and DELETE lines allows
    // both.
    routed.allowed |= route.methods;
    if (routed.methodFits) continue;
    const bool methodFits = (route.methods & method) != 0;
    // With no method match, the first entry whose path fits stays, so a refused method still has a
    // route; a later entry replaces it only if its method fits.
    if (routed.entry != nullptr && !methodFits) continue;
    routed.entry = &route;
    routed.methodFits = methodFits;
    routed.id = id;
    routed.pattern = std::string(basePath) + route.path;
  }
  return routed;
}

bool isIdShaped(std::string_view id) {
  // Checks form alone: the right length and URL-safe characters, not whether such a secret exists.
  if (id.size() != protocol::kIdLength) return false;
  for (const char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace vesk::server
