#include "server/tokens.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/secret_buffer.hpp"
#include "common/system.hpp"
#include "common/text.hpp"

namespace vesk::server {
namespace {

// "0640": the permission bits as chmod takes them.
std::string modeText(mode_t mode) {
  std::string text = "0000";
  for (int digit = 0; digit < 3; ++digit) {
    text[static_cast<std::size_t>(3 - digit)] = static_cast<char>('0' + ((mode >> (3 * digit)) & 7));
  }
  return text;
}

std::array<std::uint8_t, 32> digestOf(std::string_view text) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(asBytes(text).data(), text.size(), digest.data());
  return digest;
}

}  // namespace

Result<TokenSet> TokenSet::load(const std::string& path) {
  const std::string source = "token file " + quotedForm(path);
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(source + ": " + systemReason(errno));
  // A token that others can read is theirs to upload with, and one that
  // others can change lets them add their own: such a file is refused
  // rather than used with a warning that a log may bury. The mode is read
  // from the descriptor that is then read, so it is the same file's.
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) return fail(source + ": " + systemReason(errno));
  if ((status.st_mode & 077) != 0) {
    return fail(source + ": its mode " + modeText(status.st_mode) +
                " lets users other than its owner read or change it; make it the owner's alone (chmod 600)");
  }
  constexpr std::size_t kMaxTokenFile = 1 << 20;
  SecretBuffer contents;
  if (const auto read = readSecretFile(fd.get(), contents, kMaxTokenFile); !read) {
    if (read.error() == EFBIG) return fail(source + ": larger than 1 MiB, which no token file needs");
    return fail(source + ": " + systemReason(read.error()));
  }
  return parse(contents.text(), source);
}

Result<TokenSet> TokenSet::parse(std::string_view contents, std::string_view source) {
  TokenSet set;
  std::size_t start = 0;
  while (start <= contents.size()) {
    std::size_t end = contents.find('\n', start);
    if (end == std::string_view::npos) end = contents.size();
    const std::string_view token = trimSpace(contents.substr(start, end - start));
    // A whole line that starts with "#" is a comment; a "#" inside a token
    // is part of it.
    if (!token.empty() && token.front() != '#') set.digests_.push_back(digestOf(token));
    start = end + 1;
  }
  if (set.digests_.empty()) return fail(std::string(source) + ": holds no token");
  return set;
}

TokenSet::Change TokenSet::changeTo(const TokenSet& other) const {
  const auto holds = [](const std::vector<Digest>& digests, const Digest& digest) {
    for (const Digest& d : digests) {
      if (d == digest) return true;
    }
    return false;
  };
  Change change;
  for (const Digest& d : other.digests_) change.added += holds(digests_, d) ? 0U : 1U;
  for (const Digest& d : digests_) change.removed += holds(other.digests_, d) ? 0U : 1U;
  return change;
}

std::string TokenSet::clientName(std::string_view header) {
  constexpr std::size_t kScheme = 7;  // "Bearer "
  const Digest digest = digestOf(header.substr(std::min(kScheme, header.size())));
  std::string name = "token ";
  for (std::size_t i = 0; i < 16; ++i) {
    name += kHexDigits[digest[i] >> 4];
    name += kHexDigits[digest[i] & 0xF];
  }
  return name;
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
