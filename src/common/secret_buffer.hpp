// The one home of every secret the programs hold: keys, passphrases,
// tokens, tickets, links that carry a key, the secret itself on its way in
// and out, and the server's tokens, tickets and the keys it answers with.
//
// A small SecretBuffer (keys, tokens, tickets, passphrases: up to
// kSecretArenaLargest bytes) lives in the secret arena: one block set up once
// per process, locked into memory, left out of core dumps, fenced by pages
// no access reaches, and wiped block by block as buffers give their memory
// back (OpenSSL's secure heap). Taking and giving back memory there is a
// few instructions under a lock, no system call. A full arena is a
// SecretMemoryFull failure, never a buffer in ordinary memory.
//
// A larger one (a whole file, a request's body) lives in pages of its own,
// which hold nothing else: they are locked into memory while the process
// stays within its locked-memory limit (the soft RLIMIT_MEMLOCK, kept even
// where privileges would allow more, since locking faults a whole block in
// at once), left out of core dumps, and wiped before they go back to the
// system. Where the system refuses a lock, the buffer goes on unlocked.
// Growing moves the pages themselves to a larger place, so no outgrown copy
// is ever left behind; a buffer that outgrows the arena is copied out of it
// and its block there wiped. Shrinking and clearing wipe the bytes given up.
// There is no small-buffer storage: a move hands the memory over and leaves
// the source empty.
//
// Copying is deleted; there is no stream or format operator, so a secret
// cannot reach a log by accident. The bytes from size() to capacity() are
// always zero, which makes every buffer a NUL-terminated text as well
// (cString()), for the C libraries that take one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>

namespace vesk {

// The most a buffer holds (its capacity, with the NUL after it) in the
// secret arena; larger ones get pages of their own.
inline constexpr std::size_t kSecretArenaLargest = 1024;
// The arena a process gets unless it starts one of its own first.
inline constexpr std::size_t kSecretArenaDefault = std::size_t{1} << 20;

// Thrown when the secret arena has no room left for a buffer.
class SecretMemoryFull : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "the locked memory for secrets is full"; }
};

// What the process's secret arena is.
struct SecretArena {
  std::size_t bytes = 0;  // its size; 0 before it is set up
  bool locked = false;    // whether the system locked it into memory
  std::size_t used = 0;   // bytes handed out now
};

// Sets the secret arena up with `bytes` (rounded up to a power of two, at
// least 64 KiB); it lasts as long as the process. False when it is set up
// already (by an earlier call, or by the first small buffer, which sets up
// one of kSecretArenaDefault) or the system gives no memory for it.
bool startSecretArena(std::size_t bytes);
SecretArena secretArena();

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
  std::size_t capacity() const { return held_ == 0 ? 0 : held_ - 1; }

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

  // Makes room for `room` bytes in all. Throws SecretMemoryFull when the
  // arena is full, std::bad_alloc when the system gives no memory.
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
  void growPages(std::size_t mapped);
  // Gives the memory back, its bytes wiped.
  void release();

  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t held_ = 0;  // bytes held at data_: an arena block or whole pages
  bool inArena_ = false;
  bool locked_ = false;   // pages of its own, locked
};

// Overwrites `bytes` with zeros in a way the compiler cannot drop: for
// secrets that live outside a SecretBuffer for a moment, on the stack or in
// a C library's own memory.
void wipeBytes(std::span<std::uint8_t> bytes);

}  // namespace vesk
