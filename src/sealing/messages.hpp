// Every text that the sealing steps can fail with, in one place.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::messages {

inline constexpr std::string_view kNothingOnStdin =
    "nothing on stdin (use --file, or pipe the secret in)";
inline constexpr std::string_view kStdinName = "/dev/stdin";
// The hint names the way to share such input unchanged: as a file, whose
// bytes travel in base64.
inline constexpr std::string_view kStdinNotText =
    "standard input is not UTF-8 text; to share its bytes exactly, use -file /dev/stdin";

// The system's description of an error number, with its first letter in
// lower case ("no such file or directory").
std::string systemReason(int errorNumber);

inline std::string openFailed(std::string_view path, int errorNumber) {
  return "open " + std::string(path) + ": " + systemReason(errorNumber);
}
inline std::string readFailed(std::string_view path, int errorNumber) {
  return "read " + std::string(path) + ": " + systemReason(errorNumber);
}

// The whole diagnostic line for a broken random source; it is printed as it
// stands, without the usual prefix.
inline std::string randomFailed(std::string_view reason) {
  return "fatal error: could not read random data: " + std::string(reason);
}

inline std::string randomDeviceEnded(std::string_view devicePath) {
  return "unexpected end of " + std::string(devicePath);
}
inline constexpr std::string_view kRandomCallGaveNothing = "the generator returned no bytes";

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
inline constexpr std::string_view kPbkdf2NoIterations =
    "pbkdf2: the iteration count must be at least 1";
inline constexpr std::string_view kPbkdf2KeyTooLong = "pbkdf2: derived key too long";

}  // namespace vesk::messages
