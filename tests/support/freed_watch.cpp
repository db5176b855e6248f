#include "freed_watch.hpp"

#include <malloc.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<const char*> gSecret{nullptr};
std::atomic<std::size_t> gSecretSize{0};
std::atomic<std::size_t> gHits{0};

// Searches the whole usable block: a string that shrank still holds its
// older bytes past its end.
void inspect(void* block) {
  const char* secret = gSecret.load(std::memory_order_acquire);
  if (secret == nullptr || block == nullptr) return;
  const std::size_t size = malloc_usable_size(block);
  if (::memmem(block, size, secret, gSecretSize.load()) != nullptr) gHits.fetch_add(1);
}

// Searches pages about to be unmapped. They are read through
// process_vm_readv, piece by piece, so that pages the process may not read
// (a guard page) are passed over instead of faulting; pieces overlap so
// that a secret across two of them is found too.
void inspectPages(void* pages, std::size_t length) {
  const char* secret = gSecret.load(std::memory_order_acquire);
  if (secret == nullptr || pages == nullptr) return;
  const std::size_t secretSize = gSecretSize.load();
  static thread_local char piece[1 << 16];
  const std::size_t step = sizeof piece - secretSize;
  for (std::size_t at = 0; at < length; at += step) {
    const std::size_t want = length - at < sizeof piece ? length - at : sizeof piece;
    iovec local{piece, want};
    iovec remote{static_cast<char*>(pages) + at, want};
    const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    if (got > 0 && ::memmem(piece, static_cast<std::size_t>(got), secret, secretSize) != nullptr) {
      gHits.fetch_add(1);
      return;
    }
  }
}

void* allocate(std::size_t size) {
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void release(void* block) noexcept {
  inspect(block);
  std::free(block);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }

// Calls from this binary reach this munmap rather than the C library's;
// the system call does the unmapping itself.
extern "C" int munmap(void* pages, std::size_t length) noexcept {
  inspectPages(pages, length);
  return static_cast<int>(::syscall(SYS_munmap, pages, length));
}

namespace vesk::test {

FreedWatch::FreedWatch(std::string_view secret) {
  gHits.store(0);
  gSecretSize.store(secret.size());
  gSecret.store(secret.data(), std::memory_order_release);
}

FreedWatch::~FreedWatch() { gSecret.store(nullptr, std::memory_order_release); }

std::size_t FreedWatch::hits() const { return gHits.load(); }

}  // namespace vesk::test
