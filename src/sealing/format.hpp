// The shapes that sealing writes and opening reads back: the key fragment's
// forms and the payload's fixed JSON pieces. One home for both directions,
// so a rule cannot change on one side only.
#pragma once

#include <cstddef>
#include <string_view>

#include "sealing/sealing.hpp"

namespace vesk::format {

// "k1." and the content key: 3 + 43 characters.
inline constexpr std::string_view kPlainTag = "k1.";
// "p1.", then salt, wrap nonce and sealed key with its tag, "." between them.
inline constexpr std::string_view kPassphraseTag = "p1.";
inline constexpr char kFieldSeparator = '.';

// Unpadded base64url length of `bytes` bytes.
constexpr std::size_t base64UrlLength(std::size_t bytes) { return (bytes * 4 + 2) / 3; }

inline constexpr std::size_t kKeyField = base64UrlLength(kKeySize);                   // 43
inline constexpr std::size_t kSaltField = base64UrlLength(kSaltSize);                 // 22
inline constexpr std::size_t kWrapNonceField = base64UrlLength(kNonceSize);           // 16
inline constexpr std::size_t kSealedKeyField = base64UrlLength(kKeySize + kTagSize);  // 64
inline constexpr std::size_t kPlainFragmentSize = kPlainTag.size() + kKeyField;
inline constexpr std::size_t kPassphraseFragmentSize =
    kPassphraseTag.size() + kSaltField + 1 + kWrapNonceField + 1 + kSealedKeyField;
static_assert(kPlainFragmentSize == 46 && kPassphraseFragmentSize == 107);

// The fixed parts of the payload's JSON text around its strings:
//   {"b":"TEXT","k":"text"}
//   {"b":"BASE64","k":"file","n":"NAME"}
inline constexpr std::string_view kHead = R"({"b":")";
inline constexpr std::string_view kTextTail = R"(","k":"text"})";
inline constexpr std::string_view kFileMiddle = R"(","k":"file","n":")";
inline constexpr std::string_view kFileTail = R"("})";

}  // namespace vesk::format
