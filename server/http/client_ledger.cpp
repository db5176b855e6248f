/*
 * Keeps one map entry per client and weighs each share asked for against the bounds, changing the
 * books only when it fits. Memory is counted in the client's entry and in a running total, and the
 * two move together. Taking a share may create the entry through operator[], while giving back and
 * looking up use find(), so an unknown client leaves no trace. An entry goes once nothing in it
 * counts any more, as a share is returned or in forgetIdle()'s sweep.
 */
#include "server/http/client_ledger.hpp"

#include <algorithm>

namespace vesk::server {
namespace {

constexpr std::chrono::milliseconds kMinute{60'000};

}  // namespace

bool ClientLedger::claim(const std::string& client, std::uint64_t bytes) {
  // Subtracting from the bound, not adding to the count, keeps a huge `bytes` from overflowing; it
  // relies on buffered_ never passing totalBytes. With 90 of 100 held, a claim of 20 is refused,
  // since 20 > 10.
  if (bytes > bounds_.totalBytes - buffered_) return false;
  Entry& entry = entries_[client];
  if (bytes > bounds_.clientBytes - entry.buffered) {
    // The lookup above may have just made this entry; a refused claim must not leave an empty one
    // behind.
    forgetIfEmpty(entries_.find(client), Clock::time_point{});
    return false;
  }
  entry.buffered += bytes;
  buffered_ += bytes;
  return true;
}

void ClientLedger::unclaim(const std::string& client, std::uint64_t bytes) {
  if (bytes == 0) return;
  const auto entry = entries_.find(client);
  if (entry == entries_.end()) return;
  // Both counts are unsigned: giving back more than is held would wrap them round.
  entry->second.buffered -= bytes;
  buffered_ -= bytes;
  forgetIfEmpty(entry, Clock::time_point{});
}

std::uint64_t ClientLedger::bufferedBy(const std::string& client) const {
  const auto entry = entries_.find(client);
  return entry == entries_.end() ? 0 : entry->second.buffered;
}

std::optional<std::chrono::milliseconds> ClientLedger::takeUpload(const std::string& client,
                                                                  Clock::time_point now) {
  if (bounds_.uploadsPerMinute == 0) return std::nullopt;
  return takePace(entries_[client].paceDue, bounds_.uploadsPerMinute, now);
}

std::optional<std::chrono::milliseconds> ClientLedger::takeOpen(const std::string& client, Clock::time_point now) {
  if (bounds_.opensPerMinute == 0) return std::nullopt;
  return takePace(entries_[client].openDue, bounds_.opensPerMinute, now);
}

std::optional<std::chrono::milliseconds> ClientLedger::takePace(Clock::time_point& due, std::size_t perMinute,
                                                                Clock::time_point now) {
  // Callers have ruled out a `perMinute` of 0. The division rounds down, so a full minute's worth
  // of intervals never exceeds the minute.
  const auto interval =
      std::chrono::duration_cast<Clock::duration>(kMinute) / static_cast<Clock::duration::rep>(perMinute);
  // A due time in the past is raised to `now`, so quiet time earns no more than one minute's
  // worth.
  const Clock::time_point next = std::max(due, now);
  // A minute's worth may come at once: the pace is kept while the next
  // due time, this one counted, lies at most a minute ahead.
  const Clock::time_point after = next + interval;
  // At 60 a minute the interval is 1 s: sixty calls at T move `due` to T+60 s, and the next would
  // make it T+61 s, so it is refused with a wait of 1 s.
  if (after - now > kMinute) {
    return std::chrono::ceil<std::chrono::milliseconds>(after - now - kMinute);
  }
  due = after;
  return std::nullopt;
}

void ClientLedger::dropEnded(Entry& entry, Clock::time_point now) {
  std::erase_if(entry.leaseEnds, [now](Clock::time_point end) { return end <= now; });
}

std::optional<std::chrono::milliseconds> ClientLedger::holdLease(const std::string& client, Clock::time_point now,
                                                                 std::chrono::milliseconds unknownEnd) {
  Entry& entry = entries_[client];
  dropEnded(entry, now);
  if (bounds_.leasesHeld != 0 && entry.leaseEnds.size() >= bounds_.leasesHeld) {
    // The list is not empty here, and ended leases are gone, so the wait is above zero.
    const Clock::time_point first = *std::ranges::min_element(entry.leaseEnds);
    if (first == Clock::time_point::max()) return unknownEnd;
    return std::chrono::ceil<std::chrono::milliseconds>(first - now);
  }
  entry.leaseEnds.push_back(Clock::time_point::max());
  return std::nullopt;
}

void ClientLedger::letGoLease(const std::string& client) {
  const auto entry = entries_.find(client);
  if (entry == entries_.end()) return;
  auto& ends = entry->second.leaseEnds;
  // Unsent leases are interchangeable, so the first found will do; sent ones stay.
  if (const auto held = std::ranges::find(ends, Clock::time_point::max()); held != ends.end()) ends.erase(held);
  forgetIfEmpty(entry, Clock::time_point{});
}

void ClientLedger::leaseSent(const std::string& client, Clock::time_point until) {
  const auto entry = entries_.find(client);
  if (entry == entries_.end()) return;
  auto& ends = entry->second.leaseEnds;
  if (const auto held = std::ranges::find(ends, Clock::time_point::max()); held != ends.end()) *held = until;
}

void ClientLedger::leaseSettled(const std::string& client, Clock::time_point now) {
  const auto entry = entries_.find(client);
  if (entry == entries_.end()) return;
  auto& ends = entry->second.leaseEnds;
  // Ended leases go first, or one of them would be erased below in place of a running one.
  dropEnded(entry->second, now);
  // Only a lease whose answer went out can have its key asked for.
  const auto first = std::ranges::min_element(ends);
  if (first != ends.end() && *first != Clock::time_point::max()) ends.erase(first);
  forgetIfEmpty(entry, now);
}

std::size_t ClientLedger::leasesOf(const std::string& client, Clock::time_point now) {
  const auto entry = entries_.find(client);
  if (entry == entries_.end()) return 0;
  dropEnded(entry->second, now);
  return entry->second.leaseEnds.size();
}

void ClientLedger::forgetIdle(Clock::time_point now) {
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    // Erasing invalidates only the erased iterator, so the successor is taken beforehand.
    const auto next = std::next(entry);
    forgetIfEmpty(entry, now);
    entry = next;
  }
}

void ClientLedger::forgetIfEmpty(std::unordered_map<std::string, Entry>::iterator entry, Clock::time_point now) {
  // A pace due by `now` is as good as none; with the earliest time, only
  // an entry that never kept one goes. Leases that ended by `now` are
  // dropped first.
  Entry& kept = entry->second;
  dropEnded(kept, now);
  if (kept.buffered == 0 && kept.paceDue <= now && kept.openDue <= now && kept.leaseEnds.empty()) {
    entries_.erase(entry);
  }
}

}  // namespace vesk::server
