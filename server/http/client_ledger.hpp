// The shares each client holds of what the service has for all: memory
// that its uploads and answers buffer, and its pace of uploads. A client
// is a name (clientKey(), or a token's name on a token instance); one
// client past its share is refused while the others go on.
//
// Not locked itself: the server holds one lock around each use, whichever
// event loop it comes from.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace vesk::server {

class ClientLedger {
 public:
  using Clock = std::chrono::steady_clock;

  struct Bounds {
    std::uint64_t totalBytes = 0;       // memory all clients may hold together
    std::uint64_t clientBytes = 0;      // memory one client may hold
    std::size_t uploadsPerMinute = 0;  // 0: no pace is kept
  };

  explicit ClientLedger(const Bounds& bounds) : bounds_(bounds) {}

  // Takes `bytes` of memory for `client`: false, and nothing taken, when
  // that would pass the client's share or the total.
  bool claim(const std::string& client, std::uint64_t bytes);
  // Gives back bytes that claim() took for `client`.
  void unclaim(const std::string& client, std::uint64_t bytes);
  // Memory held by every client together, and by one.
  std::uint64_t buffered() const { return buffered_; }
  std::uint64_t bufferedBy(const std::string& client) const;

  // Counts an upload by `client` at `now`. Uploads keep a steady pace of
  // uploadsPerMinute a minute, and as many may come at once after a quiet
  // minute. nullopt when this one is within the pace; else it is not
  // counted, and the result is how long until one would be.
  std::optional<std::chrono::milliseconds> takeUpload(const std::string& client, Clock::time_point now);

  // Forgets the paces that have run out by `now`: a client not heard from
  // for a minute costs nothing.
  void forgetIdle(Clock::time_point now);

  // Clients with an entry: memory held or a pace still running.
  std::size_t clients() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t buffered = 0;
    // When the client's next upload would keep the steady pace exactly;
    // the pace is kept while it lies no more than a minute ahead.
    Clock::time_point paceDue{};
  };
  void forgetIfEmpty(std::unordered_map<std::string, Entry>::iterator entry, Clock::time_point now);

  Bounds bounds_;
  std::uint64_t buffered_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace vesk::server
