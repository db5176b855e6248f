// The viewer page and its assets, compiled into the binary, each also in
// gzip form (compressed at build time).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vesk::server {

struct WebFile {
  std::string_view name;     // file name, such as "viewer.js"
  std::string_view bytes;    // the file's contents, static for the whole run
  std::string_view gzipped;  // the same, gzip-compressed
};

// Every embedded file.
std::span<const WebFile> webFiles();

// The embedded file `name`; nullopt when there is none.
inline std::optional<WebFile> webFile(std::string_view name) {
  for (const auto& file : webFiles()) {
    if (file.name == name) return file;
  }
  return std::nullopt;
}

}  // namespace vesk::server
