// What the stores share behind the SecretStore interface: how a failure is
// worded, how a call turns an exception into a failure, the quota refusal
// and the number of pieces of a blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <new>
#include <string>
#include <string_view>

#include "server/store/store.hpp"

namespace vesk::server {

// "operation: what", of the given kind.
std::unexpected<StoreFailure> failed(StoreFault kind, std::string_view operation, std::string what);

// Runs `work` (which returns a StoreResult) and turns an exception it throws
// into an `internal` failure of `operation`.
template <class Work>
auto guarded(std::string_view operation, Work work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    return failed(StoreFault::internal, operation, "out of memory");
  } catch (const std::exception& e) {
    return failed(StoreFault::internal, operation, e.what());
  }
}

// The refusal of a put of `size` sealed bytes that would take the store past
// `quota`, with `stored` bytes held already.
StoreFailure overQuota(std::uint64_t size, std::uint64_t quota, std::uint64_t stored);

// How many pieces a blob of `size` bytes is stored in.
std::size_t chunkCount(std::uint64_t size);

}  // namespace vesk::server
