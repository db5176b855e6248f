#include "recipient/save.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/system.hpp"
#include "common/text.hpp"
#include "recipient/messages.hpp"
#include "recipient/recipient.hpp"

namespace vesk {
namespace saving {
namespace {

// The most numbered names tried before giving up.
constexpr int kMostNumbers = 100;

std::string joined(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  std::string path(folder);
  if (path.back() != '/') path += '/';
  return path + std::string(name);
}

// The folder part of a path, for the temporary file beside it.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Gives the temporary file its final name without replacing anything:
// 0, or the error number (EEXIST when the name is taken).
int claimExclusively(const std::string& temporary, const std::string& target) {
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails alike on a taken name.
  if (::link(temporary.c_str(), target.c_str()) != 0) return errno;
  ::unlink(temporary.c_str());
  return 0;
}

// Removes the temporary file unless it has been given its name.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& path() const { return path_; }
  void named() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

std::string numberedName(std::string_view name, int number) {
  const std::size_t dot = name.rfind('.');
  const bool hasExtension = dot != std::string_view::npos && dot > 0 && dot + 1 < name.size();
  const std::string_view stem = hasExtension ? name.substr(0, dot) : name;
  const std::string_view extension = hasExtension ? name.substr(dot) : std::string_view{};
  return std::string(stem) + " (" + std::to_string(number) + ")" + std::string(extension);
}

Result<std::string> saveFile(std::string_view folder, std::string_view name,
                             std::span<const std::uint8_t> bytes, Claim claim) {
  std::string target = joined(folder, name);
  // In the same folder, so that the rename never crosses file systems; a
  // hidden name, so that a listing meanwhile does not offer it.
  std::string pattern = folderOf(target) + "/.vesk-open-XXXXXX";
  UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
  if (!file) return fail(open_messages::saveFailed(target, systemReason(errno)));
  TemporaryFile temporary(pattern);
  // Only the user may read the secret, whatever the umask says.
  if (::fchmod(file.get(), S_IRUSR | S_IWUSR) != 0) {
    return fail(open_messages::saveFailed(target, systemReason(errno)));
  }
  if (auto written = writeAll(file.get(), bytes); !written) {
    return fail(open_messages::saveFailed(target, systemReason(written.error())));
  }
  // The name goes to a file that holds every byte. They are not forced to
  // the disk first: as with any download, a crash of the machine in the
  // seconds after may lose the file, while every open pays for a sync.
  if (file.reset() != 0) return fail(open_messages::saveFailed(target, systemReason(errno)));

  if (claim == Claim::replace) {
    if (::rename(temporary.path().c_str(), target.c_str()) != 0) {
      return fail(open_messages::saveFailed(target, systemReason(errno)));
    }
    temporary.named();
    return target;
  }
  for (int number = 0; number <= kMostNumbers; ++number) {
    std::string path = number == 0 ? target : joined(folder, numberedName(name, number));
    const int error = claimExclusively(temporary.path(), path);
    if (error == 0) {
      temporary.named();
      return path;
    }
    if (error != EEXIST) return fail(open_messages::saveFailed(path, systemReason(error)));
    if (claim == Claim::exclusive) {
      return fail(open_messages::saveFailed(path, "a file of that name appeared meanwhile"));
    }
  }
  return fail(std::string(open_messages::kNoFreeName));
}

}  // namespace saving

std::string safeFileName(std::string_view name) {
  // Invisible characters go first, so that none can hide a separator.
  std::string visible;
  for (std::size_t pos = 0; pos < name.size();) {
    const auto code = decodeUtf8(name, pos);
    const std::size_t length = code ? code->length : 1;
    if (code && !isInvisible(code->value)) visible.append(name.substr(pos, length));
    pos += length;
  }
  std::string_view base = visible;
  if (const std::size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos) {
    base.remove_prefix(slash + 1);
  }
  std::string kept;
  for (const char c : base) {
    if (std::string_view("<>:\"|?*").find(c) == std::string_view::npos) kept += c;
  }
  const std::string_view trimmed = trimSpace(kept);
  if (trimmed.find_first_not_of('.') == std::string_view::npos) return "secret";

  // The characters, to cut in the middle if the name is too long: at most 200
  // of them, as the viewer allows, and at most 255 bytes, as file systems do.
  std::vector<std::string_view> characters;
  for (std::size_t pos = 0; pos < trimmed.size();) {
    const std::size_t length = decodeUtf8(trimmed, pos)->length;
    characters.push_back(trimmed.substr(pos, length));
    pos += length;
  }
  constexpr std::size_t kMostCharacters = 200;
  constexpr std::size_t kMostBytes = 255;
  if (characters.size() <= kMostCharacters && trimmed.size() <= kMostBytes) return std::string(trimmed);
  constexpr std::string_view kEllipsis = "\xe2\x80\xa6";
  std::size_t head = characters.size() > kMostCharacters ? 100 : (characters.size() + 1) / 2;
  std::size_t tail = characters.size() > kMostCharacters ? 99 : characters.size() - head;
  const auto bytesOf = [&](std::size_t from, std::size_t count) {
    std::size_t total = 0;
    for (std::size_t i = from; i < from + count; ++i) total += characters[i].size();
    return total;
  };
  while (bytesOf(0, head) + kEllipsis.size() + bytesOf(characters.size() - tail, tail) > kMostBytes) {
    if (head >= tail) {
      --head;
    } else {
      --tail;
    }
  }
  std::string shortened;
  for (std::size_t i = 0; i < head; ++i) shortened += characters[i];
  shortened += kEllipsis;
  for (std::size_t i = characters.size() - tail; i < characters.size(); ++i) shortened += characters[i];
  return shortened;
}

}  // namespace vesk
