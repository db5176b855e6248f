// The bearer tokens that an instance may require for uploads. Only their
// SHA-256 digests are kept; the tokens themselves are wiped once read.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"

namespace vesk::server {

class TokenSet {
 public:
  // An empty set: every request is refused.
  TokenSet() = default;

  // Reads the token file at `path`: one token per line, each trimmed of
  // white space; blank lines and lines whose first character other than
  // white space is "#" are ignored. Fails with a message naming the file
  // when it cannot be read, holds no token, or its mode lets anyone but its
  // owner read or change it; never with a token's text.
  static Result<TokenSet> load(const std::string& path);
  // The same from the file's contents; `source` names it in failures.
  static Result<TokenSet> parse(std::string_view contents, std::string_view source);

  // True when `header` is an Authorization value "Bearer TOKEN" with one of
  // the tokens. The comparison takes the same time whichever token, if any,
  // matches, and does not depend on the tokens' lengths.
  bool accepts(std::string_view header) const;

  std::size_t size() const { return digests_.size(); }

  // The name that the client showing `header`, one accepts() took, goes by
  // in the service's shares: part of its token's digest in hex, never the
  // token.
  static std::string clientName(std::string_view header);

  // How many of this set's tokens `other` lacks, and how many of its own
  // this set lacks: what a reload added and removed, told without a token.
  struct Change {
    std::size_t added = 0;
    std::size_t removed = 0;
  };
  Change changeTo(const TokenSet& other) const;

 private:
  using Digest = std::array<std::uint8_t, 32>;
  std::vector<Digest> digests_;
};

}  // namespace vesk::server
