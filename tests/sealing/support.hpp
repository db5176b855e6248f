// Fixtures shared by the sealing tests: hex and vector files, payloads, a
// scripted random source, pipes (and, from tests/support, temporary folders).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../support/temp_dir.hpp"
#include "common/text.hpp"
#include "sealing/sealing.hpp"

namespace vesk::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes fromHex(std::string_view hex) {
  const auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    throw std::invalid_argument("bad hex digit");
  };
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline Bytes bytesOf(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string textOf(std::span<const std::uint8_t> bytes) { return std::string(asText(bytes)); }
inline Bytes bytesOf(const SecretBuffer& buffer) { return {buffer.data(), buffer.data() + buffer.size()}; }

inline nlohmann::json loadVectors(const std::string& name) {
  std::ifstream in(std::string(VESK_TESTDATA_DIR) + "/wycheproof/" + name);
  if (!in) throw std::runtime_error("cannot open test vectors " + name);
  return nlohmann::json::parse(in);
}

// A payload whose text is `text`, with the room for sealing in place.
inline Payload payloadOf(std::string_view text) {
  Payload payload(text.size());
  std::copy(text.begin(), text.end(), payload.text().begin());
  return payload;
}

// A random source that hands out the given bytes in order and records the
// size of every draw. Fails (kind randomSource) at draw number `failAt`
// (counting from 0) when set, and when its bytes run out.
struct ScriptedRandom {
  Bytes script;
  int failAt = -1;
  std::shared_ptr<std::vector<std::size_t>> draws = std::make_shared<std::vector<std::size_t>>();

  RandomSource source() const {
    auto position = std::make_shared<std::size_t>(0);
    return [script = script, failAt = failAt, draws = draws,
            position](std::span<std::uint8_t> out) -> Result<void> {
      const bool failing = static_cast<int>(draws->size()) == failAt;
      draws->push_back(out.size());
      if (failing || script.size() - *position < out.size()) {
        return std::unexpected(Failure{"scripted failure", FailureKind::randomSource});
      }
      std::copy_n(script.begin() + static_cast<std::ptrdiff_t>(*position), out.size(), out.begin());
      *position += out.size();
      return {};
    };
  }
};

// Bytes 0, 1, 2, ... wrapping at 256, as many as asked.
inline Bytes countingBytes(std::size_t size, std::uint8_t start = 0) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(start + i);
  return out;
}

// Bytes without a short period (so that a chunk read twice or skipped
// cannot go unnoticed), the same for the same seed.
inline Bytes noiseBytes(std::size_t size, std::uint64_t seed = 1) {
  Bytes out(size);
  std::uint64_t state = seed * 0x9E3779B97F4A7C15u + 1;
  for (auto& byte : out) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    byte = static_cast<std::uint8_t>(state >> 56);
  }
  return out;
}

// A pipe whose write end a thread fills with `content` and then closes, so
// that content larger than the pipe's buffer can be read from readFd().
class FedPipe {
 public:
  explicit FedPipe(std::string content) : content_(std::move(content)) {
    // A test that stops reading early must not be killed by the writer.
    ::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_ = fds[0];
    const int writeFd = fds[1];
    writer_ = std::thread([this, writeFd] {
      std::string_view rest = content_;
      while (!rest.empty()) {
        const ssize_t put = ::write(writeFd, rest.data(), rest.size());
        if (put <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(put));
      }
      ::close(writeFd);
    });
  }
  ~FedPipe() {
    // Closing the read end first ends a writer that is still blocked.
    ::close(read_);
    writer_.join();
  }
  FedPipe(const FedPipe&) = delete;
  FedPipe& operator=(const FedPipe&) = delete;

  int readFd() const { return read_; }

 private:
  std::string content_;
  int read_ = -1;
  std::thread writer_;
};

}  // namespace vesk::test
