// The service's answers read as JSON: the upload answer's id, the refusal
// that every other answer carries, the released key of an open and a
// secret's state. Private to service.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret_buffer.hpp"

namespace vesk {

// Decodes the upload answer, one JSON value optionally surrounded by white
// space. Returns the id: the last string held by a member named "id" in any
// letter case, empty when there is none or the answer is "null". nullopt when
// the body is not well-formed JSON, holds text after the value, is another
// kind of value than an object or null, or has an id member that is neither
// a string nor null. Escapes are resolved; bytes that are not valid UTF-8
// become U+FFFD.
std::optional<std::string> decodeUploadAnswer(std::string_view body);

// True when the id can stand in a one-line link: no C0 or C1 control
// character and no DEL.
bool isPrintableId(std::string_view id);

// A refusal: {"error":"<sentence>","code":"<word>"}, with "available_at" for
// a secret that is not available yet and "lease_ends_in" (whole seconds)
// for one in use. Members of other names, and members of these names of
// another type, are passed over.
struct Refusal {
  std::string error;
  std::string code;
  std::string availableAt;
  std::optional<std::int64_t> leaseEndsIn;
};
// nullopt when the body is not one well-formed JSON object.
std::optional<Refusal> decodeRefusal(std::string_view body);

// Members of these three answers that are missing, or of another type than
// the one named, stay empty; other members are passed over. Each is nullopt
// when the body is not one well-formed JSON object.

// The key of an open, released: {"key":"...","views_left":N,"expires_at":"..."}.
// Move-only.
struct KeyRelease {
  SecretBuffer key;
  std::optional<std::int64_t> viewsLeft;
  std::string expiresAt;
};
std::optional<KeyRelease> decodeKeyRelease(std::string_view body);

// A secret's state: {"state":"ready"|"not_yet"|"in_use","views_left":N,
// "expires_at":"...","available_at":"...","retry_after":S,"lease_ends_in":S}.
struct SecretState {
  std::string state;
  std::optional<std::int64_t> viewsLeft;
  std::string expiresAt;
  std::string availableAt;
  std::optional<std::int64_t> retryAfter;
  std::optional<std::int64_t> leaseEndsIn;
};
std::optional<SecretState> decodeSecretState(std::string_view body);

}  // namespace vesk
