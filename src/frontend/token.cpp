// The bearer-token lookup: environment first, then the per-user token file.
#include "frontend/token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "common/system.hpp"
#include "common/text.hpp"

namespace vesk {

namespace {

// Trims white space from both ends in place; shrinking wipes the bytes
// given up.
void trimInPlace(SecretBuffer& text) {
  if (text.empty()) return;
  const std::string_view kept = trimSpace(text.text());
  const auto begin = static_cast<std::size_t>(kept.data() - text.text().data());
  const std::size_t size = kept.size();
  if (size > 0) std::memmove(text.data(), text.data() + begin, size);
  text.resize(size);
}

}  // namespace

SecretBuffer loadToken(const EnvLookup& env) {
  SecretBuffer token(trimSpace(env("VESK_TOKEN")));
  if (!token.empty()) return token;

  // HOME alone names the home directory; the user database is not consulted.
  const std::string home(env("HOME"));
  if (home.empty()) return token;
  // A file that cannot be read (missing, access denied, a directory) gives
  // no token.
  if (!readSecretFile(cleanPath(home + "/.config/vesk/token"), token)) return token;
  trimInPlace(token);
  return token;
}

SecretBuffer bearerToken(std::string_view option, const EnvLookup& env) {
  if (!option.empty()) return SecretBuffer(option);
  return loadToken(env);
}

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // a relative path may climb above its start
      }
      continue;  // above the root there is nothing to remove
    }
    elements.push_back(element);
  }

  if (!rooted && elements.empty()) return std::string(".");
  std::string out;
  if (rooted) out += '/';
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out;
}

}  // namespace vesk
