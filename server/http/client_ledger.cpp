#include "server/http/client_ledger.hpp"

namespace vesk::server {
namespace {

constexpr std::chrono::milliseconds kMinute{60'000};

}  // namespace

bool ClientLedger::claim(const std::string& client, std::uint64_t bytes) {
  if (bytes > bounds_.totalBytes - buffered_) return false;
  Entry& entry = entries_[client];
  if (bytes > bounds_.clientBytes - entry.buffered) {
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
  const auto interval = std::chrono::duration_cast<Clock::duration>(kMinute) /
                        static_cast<Clock::duration::rep>(bounds_.uploadsPerMinute);
  Entry& entry = entries_[client];
  const Clock::time_point due = std::max(entry.paceDue, now);
  // A minute's uploads may come at once: the pace is kept while the next
  // due time, this one counted, lies at most a minute ahead.
  const Clock::time_point after = due + interval;
  if (after - now > kMinute) {
    return std::chrono::ceil<std::chrono::milliseconds>(after - now - kMinute);
  }
  entry.paceDue = after;
  return std::nullopt;
}

void ClientLedger::forgetIdle(Clock::time_point now) {
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    const auto next = std::next(entry);
    forgetIfEmpty(entry, now);
    entry = next;
  }
}

void ClientLedger::forgetIfEmpty(std::unordered_map<std::string, Entry>::iterator entry, Clock::time_point now) {
  // A pace due by `now` is as good as none; with the earliest time, only
  // an entry that never kept one goes.
  if (entry->second.buffered == 0 && entry->second.paceDue <= now) entries_.erase(entry);
}

}  // namespace vesk::server
