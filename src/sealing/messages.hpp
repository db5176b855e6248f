// Every text that the sealing steps can fail with, in one place.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/system.hpp"

namespace vesk::messages {

inline constexpr std::string_view kNothingOnStdin =
    "nothing on stdin (use --file, or pipe the secret in)";
inline constexpr std::string_view kStdinName = "/dev/stdin";
// The hint names the way to share such input unchanged: as a file, whose
// bytes travel in base64.
inline constexpr std::string_view kStdinNotText =
    "standard input is not UTF-8 text; to share its bytes exactly, use -file /dev/stdin";

inline constexpr std::string_view kCipherFailed = "aes-gcm: the cipher failed";
inline constexpr std::string_view kNoRoomToSeal = "aes-gcm: no room for the nonce and the tag";
inline std::string cannotAllocate() { return "aes-gcm: " + systemReason(ENOMEM); }
inline std::string badKeyLength(std::size_t length) {
  return "aes-gcm: invalid key length " + std::to_string(length) +
         " (the key must be 16, 24 or 32 bytes)";
}
inline std::string plaintextTooLong(std::size_t length) {
  return "aes-gcm: plaintext of " + std::to_string(length) +
         " bytes is too long to seal in one message (at most 68719476704 bytes)";
}
inline std::string badWrapKeyLength(std::size_t length) {
  return "aes-ctr: invalid key length " + std::to_string(length) + " (the key must be 32 bytes)";
}
inline constexpr std::string_view kPbkdf2NoIterations =
    "pbkdf2: the iteration count must be at least 1";
inline constexpr std::string_view kPbkdf2KeyTooLong = "pbkdf2: derived key too long";

// Opening. No message quotes a fragment or any byte of a secret.
inline constexpr std::string_view kSecretAltered =
    "the secret does not open with the link's key: the link or the secret was altered";
inline std::string secretTooShort(std::size_t size) {
  return "the secret is " + std::to_string(size) +
         " bytes, too short to be sealed (a sealed secret has at least 28)";
}
inline constexpr std::string_view kNoFragment = "damaged link: there is no key after \"#\"";
inline constexpr std::string_view kUnknownFragmentForm =
    "damaged link: the key after \"#\" is neither of the form k1.KEY nor p1.SALT.NONCE.KEY";
inline std::string badFragmentField(std::string_view field, std::size_t expected) {
  return "damaged link: the " + std::string(field) + " in the key after \"#\" is not " +
         std::to_string(expected) + " characters of base64url";
}
// A key of the right form but not of its fixed length: cut off, or with
// more after it than pasting leaves.
inline std::string characters(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " character" : " characters");
}
inline std::string keyCutShort(std::size_t length, std::size_t whole) {
  return "damaged link: the key in the link is " + characters(whole - length) + " short (" +
         std::to_string(length) + " of " + std::to_string(whole) + " after \"#\"); copy the whole link again";
}
inline std::string extraAfterKey(std::size_t length, std::size_t whole) {
  return "damaged link: it has " + characters(length - whole) +
         " after the key, which ends " + std::to_string(whole) +
         " characters after \"#\"; remove them, or copy the link again";
}
inline constexpr std::string_view kWrongPassphrase =
    "wrong passphrase: it does not open the link's key (or the link was altered)";
inline constexpr std::string_view kUnreadablePayload =
    "the secret opened, but it is neither a text nor a file in the form vesk writes";

}  // namespace vesk::messages
