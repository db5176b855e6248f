// A fixed-size byte buffer for key material and plaintext. It is move-only,
// never grows (a reallocation would leave a stray copy behind), has no stream
// or format operator, and wipes its bytes when it dies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "common/secret_buffer.hpp"

namespace vesk {

class SecretBytes {
 public:
  SecretBytes() = default;
  // Zero-filled buffer of exactly `size` bytes.
  explicit SecretBytes(std::size_t size);
  // A buffer of exactly `size` bytes whose contents are left as they come,
  // for a caller that fills all of it at once: a large secret is then
  // touched once rather than twice.
  static SecretBytes forOverwrite(std::size_t size);
  // Copies `bytes`; the caller remains responsible for wiping its own copy.
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  ~SecretBytes();

  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  std::uint8_t* data() { return data_.get(); }
  const std::uint8_t* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::uint8_t> span() { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const { return {data_.get(), size_}; }

  // Wipes and releases the bytes now; the buffer is empty afterwards.
  void wipe();

 private:
  struct Release {
    void operator()(std::uint8_t* bytes) const;
  };
  std::unique_ptr<std::uint8_t, Release> data_;
  std::size_t size_ = 0;
};

void wipeString(std::string& text);
// Makes room for at least `room` bytes in a string holding a secret without
// freeing an outgrown copy unwiped: the contents move to a new buffer and the
// old one is wiped. Size and contents stay as they are.
void reserveWiping(std::string& text, std::size_t room);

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
