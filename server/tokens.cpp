#include "server/tokens.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/secret_bytes.hpp"
#include "common/text.hpp"

namespace vesk::server {
namespace {

std::array<std::uint8_t, 32> digestOf(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(asBytes(text).data(), text.size(), digest.data());
  return digest;
}

}  // namespace

Result<TokenSet> TokenSet::load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("token file " + quotedForm(path) + ": " + std::strerror(errno));
  std::ostringstream buffer;
  buffer << file.rdbuf();
  std::string contents = buffer.str();
  WipeOnExit wipe(contents);
  if (file.bad()) return fail("token file " + quotedForm(path) + ": cannot be read");
  return parse(contents, "token file " + quotedForm(path));
}

Result<TokenSet> TokenSet::parse(std::string_view contents, std::string_view source) {
  TokenSet set;
  std::size_t start = 0;
  while (start <= contents.size()) {
    std::size_t end = contents.find('\n', start);
    if (end == std::string_view::npos) end = contents.size();
    const std::string_view token = trimSpace(contents.substr(start, end - start));
    if (!token.empty()) set.digests_.push_back(digestOf(token));
    start = end + 1;
  }
  if (set.digests_.empty()) return fail(std::string(source) + ": holds no token");
  return set;
}

bool TokenSet::accepts(std::string_view header) const {
  constexpr std::string_view kScheme = "Bearer ";
  if (header.size() < kScheme.size() || !equalsIgnoringCase(header.substr(0, 7), kScheme)) {
    return false;
  }
  // Digests have one length whatever the token's, and every digest is
  // compared, so neither the timing nor an early exit tells which token
  // came close.
  const Digest presented = digestOf(header.substr(kScheme.size()));
  int matched = 0;
  for (const Digest& digest : digests_) {
    matched |= CRYPTO_memcmp(presented.data(), digest.data(), digest.size()) == 0 ? 1 : 0;
  }
  return matched != 0;
}

}  // namespace vesk::server
