// The bearer-token lookup: environment first, then the per-user token file.
#include "frontend/token.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/secret_bytes.hpp"
#include "common/text.hpp"

namespace vesk {

namespace {

// Appends `chunk` to `out` without leaving a copy of the earlier bytes in
// freed memory when the string has to grow.
void appendWiping(std::string& out, std::string_view chunk) {
  if (out.capacity() - out.size() < chunk.size()) {
    std::string bigger;
    bigger.reserve(2 * (out.size() + chunk.size()));
    bigger.append(out);
    wipeString(out);
    out.swap(bigger);
  }
  out.append(chunk);
}

// The whole content of the file at `path`, or nullopt when it cannot be
// opened or read (missing, access denied, a directory, a read error).
std::optional<std::string> readWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  std::uint8_t chunk[4096];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    appendWiping(content, asText(std::span(chunk, static_cast<std::size_t>(n))));
  }
  wipeBytes(chunk);
  ::close(fd);
  if (!ok) {
    wipeString(content);
    return std::nullopt;
  }
  return content;
}

// The trimmed text as a new string; the untrimmed original is wiped.
std::string trimmedAndWiped(std::string& text) {
  std::string result(trimSpace(text));
  wipeString(text);
  return result;
}

}  // namespace

std::string loadToken(const EnvLookup& env) {
  std::string fromEnv = env("VESK_TOKEN");
  std::string token = trimmedAndWiped(fromEnv);
  if (!token.empty()) return token;

  // HOME alone names the home directory; the user database is not consulted.
  const std::string home = env("HOME");
  if (home.empty()) return {};
  auto content = readWholeFile(cleanPath(home + "/.config/vesk/token"));
  if (!content) return {};
  return trimmedAndWiped(*content);
}

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> elements;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(pos, end - pos);
    pos = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (!elements.empty() && elements.back() != "..") {
        elements.pop_back();
      } else if (!rooted) {
        elements.push_back(element);  // a relative path may climb above its start
      }
      continue;  // above the root there is nothing to remove
    }
    elements.push_back(element);
  }

  if (!rooted && elements.empty()) return std::string(".");
  std::string out;
  if (rooted) out += '/';
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i > 0) out += '/';
    out += elements[i];
  }
  return out;
}

}  // namespace vesk
