// The bearer-token lookup: environment first, then the per-user token file.
#include "frontend/token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>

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
  std::string out = std::filesystem::path(path).lexically_normal().native();
  // A path of nothing is here; a directory's trailing "/" is dropped.
  if (out.empty()) return std::string(".");
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace vesk
