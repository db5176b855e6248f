// The operating system's random generator, with the system call handed in
// so that its failure paths can be exercised.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/failure.hpp"

namespace vesk::random {

// A call of getrandom's shape: fills up to `size` bytes, returns how many,
// or -1 with errno set.
using GetRandomCall = ssize_t (*)(void* buffer, std::size_t size, unsigned flags);

// Fills `out` through `call`, reading on after partial fills and
// interruptions; only where the call does not exist (ENOSYS) it reads the
// device file at `devicePath` instead. A failure has kind randomSource and
// its message is the whole diagnostic line.
Result<void> fill(std::span<std::uint8_t> out, GetRandomCall call, const char* devicePath);

}  // namespace vesk::random
