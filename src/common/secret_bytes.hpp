// Wiping for secrets kept in std::string, which the server's code still
// does; the client programs hold every secret in a SecretBuffer instead
// (common/secret_buffer.hpp).
#pragma once

#include <string>

#include "common/secret_buffer.hpp"

namespace vesk {

// Overwrites the whole capacity of `text` with zeros and empties it.
void wipeString(std::string& text);

// Wipes a string holding a secret when the scope ends, on every path.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  ~WipeOnExit() { wipeString(text_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::string& text_;
};

}  // namespace vesk
