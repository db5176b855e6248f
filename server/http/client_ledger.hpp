// The shares each client holds of what the service has for all: memory
// that its uploads and answers buffer, its pace of uploads and of opens,
// and the opens it holds whose key it has not asked for yet. A client
// is a name (clientKey(), or a token's name on a token instance); one
// client past its share is refused while the others go on.
//
// Not locked itself: the server holds one lock around each use, whichever
// event loop it comes from.
#pragma once

#include <chrono>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vesk::server {

class ClientLedger {
 public:
  using Clock = std::chrono::steady_clock;

  struct Bounds {
    std::uint64_t totalBytes = 0;       // memory all clients may hold together
    std::uint64_t clientBytes = 0;      // memory one client may hold
    std::size_t uploadsPerMinute = 0;  // 0: no pace is kept
    std::size_t opensPerMinute = 0;    // 0: no pace is kept
    std::size_t leasesHeld = 0;        // leases one client holds at once; 0: no bound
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

  // Counts an open by `client` at `now`, on a pace of its own that works as
  // the uploads' does.
  std::optional<std::chrono::milliseconds> takeOpen(const std::string& client, Clock::time_point now);

  // Leases a client holds: each taken by holdLease() before the store is
  // asked, so that opens in flight count too, and then either let go of
  // (nothing was leased, or it was given back) or sent (the answer went out
  // and the lease runs until `until`, unless its key is asked for first).
  // holdLease() gives nullopt when the client had room for one more; else
  // nothing is taken, and the result is how long until its first lease
  // ends (`unknownEnd` when none of its leases has an end yet).
  std::optional<std::chrono::milliseconds> holdLease(const std::string& client, Clock::time_point now,
                                                     std::chrono::milliseconds unknownEnd);
  void letGoLease(const std::string& client);
  void leaseSent(const std::string& client, Clock::time_point until);
  // A key asked for by `client`: the lease of its that would end first is
  // over. A client that holds none changes nothing.
  void leaseSettled(const std::string& client, Clock::time_point now);
  // Leases `client` holds at `now`.
  std::size_t leasesOf(const std::string& client, Clock::time_point now);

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
    Clock::time_point openDue{};  // the same for opens
    // When each lease held ends; Clock::time_point::max() while its answer
    // is still going out. Ended ones are dropped as they are seen.
    std::vector<Clock::time_point> leaseEnds;
  };
  // Keeps a pace of `perMinute` a minute whose next due time is `due`.
  static std::optional<std::chrono::milliseconds> takePace(Clock::time_point& due, std::size_t perMinute,
                                                           Clock::time_point now);
  static void dropEnded(Entry& entry, Clock::time_point now);
  void forgetIfEmpty(std::unordered_map<std::string, Entry>::iterator entry, Clock::time_point now);

  Bounds bounds_;
  std::uint64_t buffered_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};

// The ledger shared by every event loop: each use holds the lock for itself
// alone, so a client's shares stay exact whichever loop its connections are on.
class SharedLedger {
 public:
  explicit SharedLedger(const ClientLedger::Bounds& bounds) : ledger_(bounds) {}
  template <class Use>
  auto with(Use use) {
    const std::lock_guard lock(mutex_);
    return use(ledger_);
  }

 private:
  std::mutex mutex_;
  ClientLedger ledger_;
};

}  // namespace vesk::server
