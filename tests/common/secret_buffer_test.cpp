// The secret buffer: its bytes through growth, shrinking and moves; no
// freed block or unmapped page ever holds them; its pages locked within the
// locked-memory limit and left out of core dumps; small ones in the locked
// arena, whose blocks hold nothing once given back, and whose end is a
// failure of its own.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../support/freed_watch.hpp"
#include "common/secret_buffer.hpp"

namespace vesk {
namespace {

constexpr std::string_view kSecret = "s3cret-Marker-0123456789";

// The secret repeated over `size` bytes.
std::string pattern(std::size_t size) {
  std::string out;
  while (out.size() < size) out += kSecret;
  out.resize(size);
  return out;
}

// The same appended to a buffer a byte at a time, with no copy elsewhere.
void appendPattern(SecretBuffer& buffer, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) buffer.push_back(kSecret[i % kSecret.size()]);
}

TEST(SecretBuffer, KeepsItsBytesThroughGrowthAndShrinking) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Across page boundaries and into a block of huge pages.
  for (const std::size_t size : {std::size_t{1}, page - 1, page, page + 1, std::size_t{5} << 20}) {
    const std::string want = pattern(size);
    SecretBuffer buffer;
    for (const char c : want) buffer.push_back(c);
    ASSERT_EQ(buffer.text(), want) << size << " bytes appended one at a time";
    EXPECT_EQ(std::strlen(buffer.cString()), size) << "terminated after " << size;

    // Bytes given up come back as zeros, never as what they held.
    buffer.resize(size / 2);
    buffer.resize(size);
    EXPECT_EQ(buffer.text().substr(0, size / 2), want.substr(0, size / 2)) << size;
    EXPECT_EQ(buffer.text().substr(size / 2), std::string(size - size / 2, '\0')) << size;
    buffer.clear();
    EXPECT_TRUE(buffer.empty());
    EXPECT_STREQ(buffer.cString(), "");
  }
}

TEST(SecretBuffer, AMoveHandsTheBytesOverAndLeavesTheSourceEmpty) {
  SecretBuffer source(kSecret);
  const std::uint8_t* bytes = source.data();
  SecretBuffer target(std::move(source));
  EXPECT_EQ(target.text(), kSecret);
  EXPECT_EQ(target.data(), bytes) << "the pages themselves moved";
  // The state after a move is the point.
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(source.data(), nullptr);

  SecretBuffer other("another secret");
  other = std::move(target);
  EXPECT_EQ(other.text(), kSecret);
  EXPECT_TRUE(target.empty());
}

// Growth, moves, shrinking and the end of a buffer free nothing that holds
// the secret, whether operator delete or munmap gives it back.
TEST(SecretBuffer, NoFreedMemoryEverHoldsItsBytes) {
  {
    // The watch itself sees pages unmapped unwiped.
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    void* pages = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    std::memcpy(pages, kSecret.data(), kSecret.size());
    const test::FreedWatch watch(kSecret);
    ::munmap(pages, page);
    EXPECT_EQ(watch.hits(), 1u);
  }
  struct Case {
    const char* name;
    void (*run)();
  };
  const Case cases[] = {
      {"grown a byte at a time into huge pages",
       [] {
         SecretBuffer buffer;
         appendPattern(buffer, std::size_t{3} << 20);
       }},
      {"grown by reserve, then wiped",
       [] {
         SecretBuffer buffer(kSecret);
         buffer.reserve(1 << 20);
         buffer.reserve(8 << 20);
         buffer.wipe();
       }},
      {"moved, then moved over",
       [] {
         SecretBuffer first(kSecret);
         SecretBuffer second(std::move(first));
         SecretBuffer third(kSecret);
         third = std::move(second);
       }},
      {"shrunk and cleared",
       [] {
         SecretBuffer buffer;
         appendPattern(buffer, 10000);
         buffer.resize(3);
         buffer.clear();
         buffer.append(kSecret);
       }},
      {"in an optional, replaced",
       [] {
         std::optional<SecretBuffer> held(std::in_place, kSecret);
         held.emplace("other");
         held.reset();
       }},
  };
  for (const Case& c : cases) {
    const test::FreedWatch watch(kSecret);
    c.run();
    EXPECT_EQ(watch.hits(), 0u) << c.name;
  }
}

// A block the arena has taken back holds none of the secret: read where
// the buffer was, after the buffer is gone (the arena's memory stays mapped
// for the whole process, so reading it is safe).
TEST(SecretBuffer, ABlockGivenBackToTheArenaHoldsNothing) {
  struct Case {
    const char* name;
    std::size_t size;
    // Ends the buffer's use of the block it was made in.
    void (*end)(SecretBuffer&);
    bool keepsTheSecret;  // the buffer holds it on, elsewhere
  };
  const Case cases[] = {
      {"destroyed", 100, [](SecretBuffer& buffer) { SecretBuffer gone(std::move(buffer)); }, false},
      {"wiped", 200, [](SecretBuffer& buffer) { buffer.wipe(); }, false},
      {"grown within the arena", 60, [](SecretBuffer& buffer) { buffer.reserve(500); }, true},
      {"grown out of the arena", 900, [](SecretBuffer& buffer) { buffer.reserve(kSecretArenaLargest * 8); }, true},
      {"moved over", 300, [](SecretBuffer& buffer) { buffer = SecretBuffer("another"); }, false},
  };
  for (const Case& c : cases) {
    SecretBuffer buffer(pattern(c.size));
    const std::uint8_t* block = buffer.data();
    ASSERT_EQ(CRYPTO_secure_allocated(block), 1) << c.name << ": a small secret lives in the arena";
    c.end(buffer);
    // The arena keeps its own list in the first bytes of a free block.
    const std::string_view left(reinterpret_cast<const char*>(block), c.size);
    EXPECT_EQ(left.find(kSecret.substr(0, 8)), std::string_view::npos) << c.name;
    if (c.keepsTheSecret) {
      EXPECT_EQ(buffer.text(), pattern(c.size)) << c.name << ": the bytes moved with it";
    }
  }
  EXPECT_EQ(secretArena().used, 0u) << "every block came back";
}

// A full arena fails the buffer that does not fit, with a failure of its
// own; the buffers already there keep their bytes, and a block given back
// makes room again. Nothing falls back to ordinary memory.
TEST(SecretBuffer, AFullArenaIsAFailureOfItsOwn) {
  SecretBuffer(kSecret).wipe();  // the arena is set up by its first buffer
  const SecretArena arena = secretArena();
  std::vector<SecretBuffer> held;
  const std::size_t most = arena.bytes / 64 + 1;  // more than can fit
  bool full = false;
  for (std::size_t i = 0; i < most && !full; ++i) {
    try {
      held.emplace_back(pattern(kSecretArenaLargest - 1));
    } catch (const SecretMemoryFull& error) {
      full = true;
      EXPECT_STREQ(error.what(), "the locked memory for secrets is full");
    }
  }
  ASSERT_TRUE(full) << "an arena of " << arena.bytes << " bytes took " << held.size() << " buffers";
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(secretArena().bytes, arena.bytes) << "the arena never grows";
  for (const SecretBuffer& buffer : held) {
    ASSERT_EQ(buffer.text(), pattern(kSecretArenaLargest - 1));
    ASSERT_EQ(CRYPTO_secure_allocated(buffer.data()), 1);
  }
  // Larger secrets keep pages of their own, full arena or not.
  const SecretBuffer large(pattern(kSecretArenaLargest * 4));
  EXPECT_EQ(CRYPTO_secure_allocated(large.data()), 0);
  held.pop_back();
  const SecretBuffer room(kSecret);
  EXPECT_EQ(room.text(), kSecret);
}

// The flags of the mapping that holds `address`, from /proc/self/smaps.
std::string mappingFlags(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = at >= begin && at < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return {};
}

bool hasFlag(const std::string& flags, std::string_view flag) {
  return flags.find(" " + std::string(flag)) != std::string::npos;
}

TEST(SecretBuffer, LockedWithinTheLimitAndNeverDumped) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &limit), 0);
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur < (64 << 10)) {
    GTEST_SKIP() << "needs a locked-memory limit of at least 64 KiB that is not unlimited";
  }
  const auto budget = static_cast<std::size_t>(limit.rlim_cur);

  SecretBuffer small(kSecret);
  const std::string smallFlags = mappingFlags(small.data());
  ASSERT_FALSE(smallFlags.empty());
  // A small secret lives in the arena, which the secure heap locks itself
  // (a call no sanitizer stands in for): locked exactly when the arena is.
  EXPECT_EQ(hasFlag(smallFlags, "lo"), secretArena().locked) << "a small secret is locked: " << smallFlags;
  EXPECT_TRUE(hasFlag(smallFlags, "dd")) << "and left out of core dumps: " << smallFlags;

  // A block past what the limit leaves is not locked, but still not dumped.
  SecretBuffer large(budget);
  const std::string largeFlags = mappingFlags(large.data());
  EXPECT_FALSE(hasFlag(largeFlags, "lo")) << largeFlags;
  EXPECT_TRUE(hasFlag(largeFlags, "dd")) << largeFlags;

  // A locked buffer that grows past the limit goes on unlocked; once the
  // large one is gone, a new small one is locked again.
  small.reserve(budget);
  EXPECT_EQ(small.text(), kSecret);
  EXPECT_FALSE(hasFlag(mappingFlags(small.data()), "lo"));
  large.wipe();
  small.wipe();
  const SecretBuffer again(kSecret);
  EXPECT_EQ(hasFlag(mappingFlags(again.data()), "lo"), secretArena().locked) << "the budget came back";
}

}  // namespace
}  // namespace vesk
