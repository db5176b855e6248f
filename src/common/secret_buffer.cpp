#include "common/secret_buffer.hpp"

#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

namespace vesk {
namespace {

// Blocks from this size on are laid on huge pages where the system offers
// them: a secret of tens of MiB then costs a few dozen page faults rather
// than tens of thousands.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t pageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t roundUp(std::size_t size, std::size_t unit) {
  if (size > SIZE_MAX - unit) throw std::bad_alloc();
  return (size + unit - 1) / unit * unit;
}

// What the process may lock: the soft limit, kept even by a process whose
// privileges would let it lock more, because locking a block faults all of
// it in at once and a secret of hundreds of MiB would pin that much of the
// machine. Bytes this program has locked are counted here; nothing else in
// it locks memory.
std::size_t lockLimit() {
  static const std::size_t limit = [] {
    rlimit bound{};
    if (::getrlimit(RLIMIT_MEMLOCK, &bound) != 0) return std::size_t{0};
    return bound.rlim_cur == RLIM_INFINITY ? SIZE_MAX : static_cast<std::size_t>(bound.rlim_cur);
  }();
  return limit;
}
std::atomic<std::size_t> gLocked{0};

// Takes `bytes` of the lock budget; false when they do not fit.
bool takeLockBudget(std::size_t bytes) {
  std::size_t used = gLocked.load();
  do {
    if (bytes > lockLimit() || used > lockLimit() - bytes) return false;
  } while (!gLocked.compare_exchange_weak(used, used + bytes));
  return true;
}
void giveLockBudget(std::size_t bytes) { gLocked.fetch_sub(bytes); }

// Locks the block when the budget and the system allow; goes on without
// otherwise (a full RLIMIT_MEMLOCK, a system without mlock).
bool tryLock(std::uint8_t* block, std::size_t mapped) {
  if (!takeLockBudget(mapped)) return false;
  if (::mlock(block, mapped) == 0) return true;
  giveLockBudget(mapped);
  return false;
}

void unlock(std::uint8_t* block, std::size_t mapped) {
  ::munlock(block, mapped);
  giveLockBudget(mapped);
}

// The secret arena. The smallest block it hands out: a key of 32 bytes
// and its NUL take 64.
constexpr std::size_t kArenaSmallest = 64;
constexpr std::size_t kArenaLeast = std::size_t{64} << 10;

std::mutex gArenaMutex;
std::atomic<bool> gArenaReady{false};
SecretArena gArena;  // guarded by gArenaMutex; fixed once gArenaReady is set

bool setUpArena(std::size_t bytes) {
  std::lock_guard lock(gArenaMutex);
  if (gArenaReady.load()) return false;
  bytes = std::bit_ceil(std::max(bytes, kArenaLeast));
  const int started = CRYPTO_secure_malloc_init(bytes, kArenaSmallest);
  // 2: set up, but the system would not lock it. Neither case leaves an
  // error of ours on OpenSSL's queue for a later caller to find.
  if (started == 0) return false;
  gArena = SecretArena{bytes, started == 1, 0};
  // The arena's lock counts against the same limit as the pages' locks.
  if (gArena.locked) gLocked.fetch_add(bytes);
  gArenaReady.store(true);
  return true;
}

// A zeroed block of `bytes` (a power of two) from the arena, which is set up
// at its default size on first use.
std::uint8_t* arenaBlock(std::size_t bytes) {
  if (!gArenaReady.load() && !setUpArena(kSecretArenaDefault) && !gArenaReady.load()) throw std::bad_alloc();
  // No file and line: a full arena then leaves nothing on OpenSSL's error
  // queue.
  void* block = CRYPTO_secure_zalloc(bytes, nullptr, 0);
  if (block == nullptr) throw SecretMemoryFull();
  return static_cast<std::uint8_t*>(block);
}

// Gives a block back to the arena; `used` are the bytes that may be other
// than zero. The arena wipes the whole block as it takes it back as well.
void freeArenaBlock(std::uint8_t* block, std::size_t used) { CRYPTO_secure_clear_free(block, used, nullptr, 0); }

// Whole pages that hold nothing else, zero as they come.
std::uint8_t* mapPages(std::size_t mapped) {
  constexpr int kProtection = PROT_READ | PROT_WRITE;
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS;
  if (mapped < kHugePage) {
    void* block = ::mmap(nullptr, mapped, kProtection, kFlags, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    return static_cast<std::uint8_t*>(block);
  }
  // Huge pages need an aligned start: map a huge page more than needed and
  // give back what lies outside the aligned block.
  const std::size_t spare = mapped + kHugePage;
  void* area = ::mmap(nullptr, spare, kProtection, kFlags, -1, 0);
  if (area == MAP_FAILED) throw std::bad_alloc();
  auto* start = static_cast<std::uint8_t*>(area);
  const auto address = reinterpret_cast<std::uintptr_t>(start);
  auto* block = start + (roundUp(address, kHugePage) - address);
  if (block > start) ::munmap(start, static_cast<std::size_t>(block - start));
  const std::size_t after = spare - static_cast<std::size_t>(block - start) - mapped;
  if (after > 0) ::munmap(block + mapped, after);
  ::madvise(block, mapped, MADV_HUGEPAGE);
  return block;
}

}  // namespace

void wipeBytes(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
}

bool startSecretArena(std::size_t bytes) { return setUpArena(bytes); }

SecretArena secretArena() {
  std::lock_guard lock(gArenaMutex);
  SecretArena now = gArena;
  if (gArenaReady.load()) now.used = CRYPTO_secure_used();
  return now;
}

SecretBuffer::SecretBuffer(std::size_t size) {
  if (size == 0) return;
  grow(size);
  size_ = size;
}

SecretBuffer::SecretBuffer(std::span<const std::uint8_t> bytes) : SecretBuffer(bytes.size()) {
  // grow has mapped the pages or thrown, so data_ is not null here.
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());  // NOLINT(clang-analyzer-core.NonNullParamChecker)
}

SecretBuffer::SecretBuffer(std::string_view text)
    : SecretBuffer(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

SecretBuffer::~SecretBuffer() { wipe(); }

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      held_(std::exchange(other.held_, 0)),
      inArena_(std::exchange(other.inArena_, false)),
      locked_(std::exchange(other.locked_, false)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    held_ = std::exchange(other.held_, 0);
    inArena_ = std::exchange(other.inArena_, false);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

void SecretBuffer::grow(std::size_t room) {
  if (room == SIZE_MAX) throw std::bad_alloc();
  if (room + 1 <= held_) return;
  if (room + 1 <= kSecretArenaLargest) {
    // A block of the arena, twice as large as the last at least: the
    // arena's blocks come in powers of two anyway.
    const std::size_t block = std::bit_ceil(std::max(room + 1, kArenaSmallest));
    std::uint8_t* moved = arenaBlock(block);
    const std::size_t size = size_;
    if (data_ != nullptr) {
      std::memcpy(moved, data_, size);
      release();
    }
    data_ = moved;
    size_ = size;
    held_ = block;
    inArena_ = true;
    return;
  }
  const std::size_t mapped = roundUp(room + 1, pageSize());
  if (inArena_) {
    // Out of the arena into pages of its own; the arena's block is wiped as
    // it goes back.
    const std::size_t size = size_;
    SecretBuffer larger;
    larger.growPages(mapped);
    std::memcpy(larger.data_, data_, size);
    larger.size_ = size;
    *this = std::move(larger);
    return;
  }
  growPages(mapped);
}

void SecretBuffer::growPages(std::size_t mapped) {
  if (data_ == nullptr) {
    data_ = mapPages(mapped);
    held_ = mapped;
    // Left out of core dumps; a kernel without the advice still runs us.
    ::madvise(data_, held_, MADV_DONTDUMP);
    locked_ = tryLock(data_, held_);
    return;
  }
  // A locked block stays locked only while the larger one fits the budget.
  const std::size_t added = mapped - held_;
  if (locked_ && !takeLockBudget(added)) {
    unlock(data_, held_);
    locked_ = false;
  }
  // The pages themselves move, with their lock and their advice: nothing is
  // copied, so no outgrown copy is left to wipe.
  void* moved = ::mremap(data_, held_, mapped, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED && locked_) {
    // The system would not lock the larger block: it grows unlocked.
    giveLockBudget(added);
    unlock(data_, held_);
    locked_ = false;
    moved = ::mremap(data_, held_, mapped, MREMAP_MAYMOVE);
  }
  if (moved == MAP_FAILED) {
    if (locked_) giveLockBudget(added);
    throw std::bad_alloc();
  }
  data_ = static_cast<std::uint8_t*>(moved);
  held_ = mapped;
  if (!locked_) locked_ = tryLock(data_, held_);
}

void SecretBuffer::reserve(std::size_t room) {
  if (room > capacity()) grow(room);
}

void SecretBuffer::resize(std::size_t size) {
  if (size < size_) {
    wipeBytes({data_ + size, size_ - size});
  } else if (size > capacity()) {
    grow(size);
  }
  // Bytes past the old size are zero already.
  size_ = size;
}

void SecretBuffer::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  if (bytes.size() > capacity() - size_) {
    if (bytes.size() > SIZE_MAX / 2 - size_) throw std::bad_alloc();
    // Doubling keeps a buffer filled a byte at a time to few moves.
    grow(std::max(size_ + bytes.size(), 2 * capacity()));
  }
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void SecretBuffer::append(std::string_view text) {
  append(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void SecretBuffer::commit(std::size_t count) { size_ += std::min(count, capacity() - size_); }

void SecretBuffer::push_back(char byte) { append(std::string_view(&byte, 1)); }

void SecretBuffer::assign(std::string_view text) {
  clear();
  append(text);
}

void SecretBuffer::clear() {
  wipeBytes(bytes());
  size_ = 0;
}

void SecretBuffer::release() {
  if (inArena_) {
    freeArenaBlock(data_, size_);
  } else {
    // Past size_ the block is zero already; untouched pages stay untouched.
    wipeBytes(bytes());
    if (locked_) unlock(data_, held_);
    ::munmap(data_, held_);
  }
  data_ = nullptr;
  size_ = 0;
  held_ = 0;
  inArena_ = false;
  locked_ = false;
}

void SecretBuffer::wipe() {
  if (data_ != nullptr) release();
}

}  // namespace vesk
