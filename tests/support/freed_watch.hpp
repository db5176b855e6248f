// Watches the memory that a test binary frees through operator delete, and
// the pages it gives back to the system with munmap, for a secret, so that
// a copy of a password or token freed without being wiped (a std::string
// that outgrew its buffer or died holding the secret, a secret buffer's
// pages unmapped unwiped) fails the test that made it. A binary gets the
// watch by compiling freed_watch.cpp in, which replaces the global operator
// new and delete, and munmap, with ones that behave as the standard ones.
// Memory that C libraries free with free() is not watched.
#pragma once

#include <cstddef>
#include <string_view>

namespace vesk::test {

class FreedWatch {
 public:
  // Watches for `secret` until the watch dies. The secret's bytes must
  // outlive the watch, and it should be long enough (16 bytes or more, so
  // that no string keeps it in its own object) not to turn up by chance.
  explicit FreedWatch(std::string_view secret);
  ~FreedWatch();
  FreedWatch(const FreedWatch&) = delete;
  FreedWatch& operator=(const FreedWatch&) = delete;

  // How many freed blocks held the secret so far.
  std::size_t hits() const;
};

}  // namespace vesk::test
