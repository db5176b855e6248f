#include "common/secret_bytes.hpp"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vesk {
namespace {

// Buffers from this size on are laid on huge pages where the system offers
// them: a secret of tens of MiB then costs a few dozen page faults rather
// than tens of thousands.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::uint8_t* allocate(std::size_t size) {
  void* bytes = nullptr;
  if (size >= kHugePage) {
    const std::size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
    bytes = std::aligned_alloc(kHugePage, rounded);
    if (bytes != nullptr) ::madvise(bytes, rounded, MADV_HUGEPAGE);
  } else {
    bytes = std::malloc(size == 0 ? 1 : size);
  }
  if (bytes == nullptr) throw std::bad_alloc();
  return static_cast<std::uint8_t*>(bytes);
}

}  // namespace

void SecretBytes::Release::operator()(std::uint8_t* bytes) const { std::free(bytes); }

SecretBytes::SecretBytes(std::size_t size) : data_(allocate(size)), size_(size) {
  if (size > 0) std::memset(data_.get(), 0, size);
}

SecretBytes SecretBytes::forOverwrite(std::size_t size) {
  SecretBytes bytes;
  bytes.data_.reset(allocate(size));
  bytes.size_ = size;
  return bytes;
}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes)
    : data_(allocate(bytes.size())), size_(bytes.size()) {
  std::copy(bytes.begin(), bytes.end(), data_.get());
}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void SecretBytes::wipe() {
  if (data_) OPENSSL_cleanse(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

void wipeString(std::string& text) {
  // Wipe the whole capacity: a shrunk string may still hold older bytes.
  text.resize(text.capacity());
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

void reserveWiping(std::string& text, std::size_t room) {
  if (room <= text.capacity()) return;
  std::string larger;
  larger.reserve(room);
  larger.assign(text);
  wipeString(text);
  // The wiped buffer goes to `larger` and is freed with it.
  text.swap(larger);
}

}  // namespace vesk
