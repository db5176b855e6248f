// The least rate at which a peer must move a body or an answer: judged
// over whole windows, and only while the peer is the one waited for (the
// server has read all that arrived, or has handed over bytes that the peer
// has not taken). A peer that trickles or stalls is found out one window
// after it started, long before a deadline for the whole transfer.
#pragma once

#include <chrono>
#include <cstdint>

namespace vesk::server {

class MinimumRate {
 public:
  using Clock = std::chrono::steady_clock;

  // Where a transfer's current window began; a transfer starts with
  // Window{}, and its first check begins the window.
  struct Window {
    Clock::time_point since{};
    std::uint64_t moved = 0;  // the transfer's byte counter then
  };

  // No bytes a second: no rate is kept.
  MinimumRate(std::uint64_t bytesPerSecond, std::chrono::milliseconds window)
      : bytesPerSecond_(bytesPerSecond), window_(window) {}

  // Whether the peer keeps the rate, asked at `now` with the transfer's
  // byte counter at `moved`. While the peer is not the one waited for, its
  // window starts again: time the server itself takes is not the peer's.
  bool keeps(Window& window, Clock::time_point now, std::uint64_t moved, bool waitingForPeer) const {
    if (bytesPerSecond_ == 0) return true;
    // A window never started (Window{}) starts now.
    if (!waitingForPeer || window.since == Clock::time_point{} || moved < window.moved) {
      window = {now, moved};
      return true;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - window.since);
    if (elapsed < window_) return true;
    const auto owed = bytesPerSecond_ * static_cast<std::uint64_t>(elapsed.count()) / 1000;
    if (moved - window.moved < owed) return false;
    window = {now, moved};
    return true;
  }

 private:
  std::uint64_t bytesPerSecond_;
  std::chrono::milliseconds window_;
};

}  // namespace vesk::server
