#include "freed_watch.hpp"

#include <malloc.h>
#include <string.h>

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

namespace vesk::test {

FreedWatch::FreedWatch(std::string_view secret) {
  gHits.store(0);
  gSecretSize.store(secret.size());
  gSecret.store(secret.data(), std::memory_order_release);
}

FreedWatch::~FreedWatch() { gSecret.store(nullptr, std::memory_order_release); }

std::size_t FreedWatch::hits() const { return gHits.load(); }

}  // namespace vesk::test
