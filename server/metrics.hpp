// The service's counters, written out in the Prometheus text format for an
// operator's monitoring. They count what happened, never to whom: no id,
// token, address or size of a single secret is ever a label.
//
// Every counter may be touched from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <memory>

#include "server/refusal_codes.hpp"
#include "server/store/store.hpp"

namespace vesk::server {

// The index of a label's enumerator in the arrays below.
template <class E>
constexpr std::size_t metricIndex(E e) {
  return static_cast<std::size_t>(e);
}

class Metrics {
 public:
  enum class Upload { stored, refused, failed, count };
  // An open's outcomes: its answer sent whole (the view leased), or given
  // back; its key released (the view counted: delivered) or asked for with
  // a ticket that holds no lease; refused for the secret's sake, or for
  // the service's.
  enum class Open { sent, givenBack, delivered, ticketUnknown, gone, notYet, inUse, refused, failed, count };
  enum class Dropped { idle, header, body, answer, count };  // by a deadline or a hang-up
  enum class Turned { total, client, count };                // connections closed at once by a bound
  enum class Evicted { idle, header, count };                // closed to make room for a new one
  enum class Slow { body, answer, count };                   // dropped under the minimum transfer rate

  // `routes` names the routes a request's duration is counted under (the
  // route table's); a request of no route is counted as "other".
  explicit Metrics(std::vector<std::string_view> routes);

  void upload(Upload outcome) { add(uploads_[index(outcome)]); }
  void open(Open outcome) { add(opens_[index(outcome)]); }
  void refusal(std::string_view code);
  void request(std::string_view route, double seconds);
  void dropped(Dropped phase) { add(dropped_[index(phase)]); }
  void turnedAway(Turned why) { add(turned_[index(why)]); }
  void evicted(Evicted phase) { add(evicted_[index(phase)]); }
  void tooSlow(Slow phase) { add(slow_[index(phase)]); }
  void connections(std::int64_t open) { connections_.store(open, std::memory_order_relaxed); }
  void buffered(std::uint64_t bytes) { buffered_.store(bytes, std::memory_order_relaxed); }
  void sweep(const StoreResult<Swept>& swept);
  void reload(bool ok) { add(reloads_[ok ? 0 : 1]); }

  // The whole text of a scrape; `usage` is the store's own count, left out
  // when the store could not give it.
  std::string render(const std::optional<Usage>& usage) const;

  // Upper bounds of the request-duration buckets, in seconds.
  static constexpr std::array<double, 11> kBuckets = {0.001, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                       0.25,  0.5,   1,    2.5,   10};

 private:
  using Counter = std::atomic<std::uint64_t>;
  template <class E>
  static constexpr std::size_t index(E e) {
    return metricIndex(e);
  }
  static void add(Counter& counter, std::uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }

  struct Histogram {
    std::array<Counter, kBuckets.size()> buckets{};  // each counts its bucket alone
    Counter count{0};
    Counter micros{0};  // the sum, in microseconds
  };

  std::array<Counter, metricIndex(Upload::count)> uploads_{};
  std::array<Counter, metricIndex(Open::count)> opens_{};
  std::array<Counter, metricIndex(Dropped::count)> dropped_{};
  std::array<Counter, metricIndex(Turned::count)> turned_{};
  std::array<Counter, metricIndex(Evicted::count)> evicted_{};
  std::array<Counter, metricIndex(Slow::count)> slow_{};
  std::vector<std::string_view> routes_;  // and "other" last
  std::unique_ptr<Histogram[]> durations_;  // one for each of routes_
  std::array<Counter, 2> reloads_{};  // read, refused
  std::array<Counter, 2> sweeps_{};   // done, failed
  Counter sweptSecrets_{0};
  Counter sweptBytes_{0};
  std::atomic<std::int64_t> connections_{0};
  std::atomic<std::uint64_t> buffered_{0};
  // Refusals by code, in the order of kRefusalCodes; the last counts any other.
  std::array<Counter, kRefusalCodes.size() + 1> refusals_{};
};

}  // namespace vesk::server
