// Saving a secret to a file: written whole to a temporary file in the same
// folder, mode 0600, and only then given its name. Private to recipient.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/failure.hpp"

namespace vesk::saving {

// How the final name is taken.
enum class Claim {
  replace,    // an existing file of that name is replaced
  exclusive,  // an existing file of that name makes the save fail
  nextFree,   // an existing file gives way to "NAME (1).EXT", "NAME (2).EXT", ...
};

// "NAME (n).EXT": the number before the last extension, if the name has one
// that is not its whole (".bashrc" becomes ".bashrc (1)").
std::string numberedName(std::string_view name, int number);

// Writes `bytes` to `folder`/`name` (or to `name` alone when `folder` is
// empty). Returns the path written. On any failure nothing is left behind
// and the failure's text names the path and the system's reason.
Result<std::string> saveFile(std::string_view folder, std::string_view name,
                             std::span<const std::uint8_t> bytes, Claim claim);

}  // namespace vesk::saving
