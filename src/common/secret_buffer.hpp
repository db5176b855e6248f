// The one home of every secret the programs hold: keys, passphrases,
// tokens, tickets, links that carry a key, the secret itself on its way in
// and out, and the server's tokens, tickets and the keys it answers with.
//
// A SecretBuffer lives in pages of its own, which hold nothing else: they
// are locked into memory while the process stays within its locked-memory
// limit (the soft RLIMIT_MEMLOCK, kept even where privileges would allow
// more, since locking faults a whole block in at once), left out of core
// dumps, and wiped before they go back to the system. Where the system
// refuses a lock, the buffer goes on unlocked. Growing moves the pages
// themselves to a larger place, so no outgrown copy is ever left behind;
// shrinking and clearing wipe the bytes given up. There is no small-buffer
// storage: a move hands the pages over and leaves the source empty.
//
// Copying is deleted; there is no stream or format operator, so a secret
// cannot reach a log by accident. The bytes from size() to capacity() are
// always zero, which makes every buffer a NUL-terminated text as well
// (cString()), for the C libraries that take one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vesk {

class SecretBuffer {
 public:
  // An empty buffer that owns no memory yet.
  SecretBuffer() noexcept = default;
  // `size` zero bytes.
  explicit SecretBuffer(std::size_t size);
  // A copy of `bytes` or `text`; the caller remains responsible for its own
  // copy. The memory for it is taken once, at its size.
  explicit SecretBuffer(std::span<const std::uint8_t> bytes);
  explicit SecretBuffer(std::string_view text);
  ~SecretBuffer();

  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // How many bytes fit before the buffer has to grow.
  std::size_t capacity() const { return mapped_ == 0 ? 0 : mapped_ - 1; }

  // The bytes, valid until the buffer grows, is wiped or dies. A caller may
  // write within size() bytes and no further.
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  char* chars() { return reinterpret_cast<char*>(data_); }
  std::span<std::uint8_t> bytes() { return {data_, size_}; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }
  // The text followed by a NUL; "" for a buffer that owns no memory.
  const char* cString() const { return data_ == nullptr ? "" : reinterpret_cast<const char*>(data_); }

  // Makes room for `room` bytes in all. Throws std::bad_alloc when the
  // system gives no memory.
  void reserve(std::size_t room);
  // Grows with zero bytes, or shrinks and wipes the bytes given up.
  void resize(std::size_t size);
  void append(std::span<const std::uint8_t> bytes);
  void append(std::string_view text);
  void push_back(char byte);
  // The zero bytes between size() and capacity(), for a reader that fills
  // the buffer straight from a descriptor; commit() then takes the first
  // `count` of them in. Whatever is written there must be committed, so
  // that the bytes past size() stay zero.
  std::span<std::uint8_t> spare() { return {data_ + size_, capacity() - size_}; }
  void commit(std::size_t count);
  // Replaces the contents with `text`.
  void assign(std::string_view text);
  // Wipes the bytes and keeps the memory for more.
  void clear();
  // Wipes the bytes and gives the memory back now; the buffer is empty.
  void wipe();

 private:
  // Moves the bytes to memory for at least `room` bytes and a NUL.
  void grow(std::size_t room);

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // bytes of whole pages held at data_
  bool locked_ = false;
};

// Overwrites `bytes` with zeros in a way the compiler cannot drop: for
// secrets that live outside a SecretBuffer for a moment, on the stack or in
// a C library's own memory.
void wipeBytes(std::span<std::uint8_t> bytes);

}  // namespace vesk
