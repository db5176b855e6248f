// The viewer page and its assets, compiled into the binary.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vesk::server {

struct WebFile {
  std::string_view name;   // file name, such as "viewer.js"
  std::string_view bytes;  // the file's contents, static for the whole run
};

// Every embedded file.
std::span<const WebFile> webFiles();

// The contents of the embedded file `name`; nullopt when there is none.
inline std::optional<std::string_view> webFile(std::string_view name) {
  for (const auto& file : webFiles()) {
    if (file.name == name) return file.bytes;
  }
  return std::nullopt;
}

}  // namespace vesk::server
