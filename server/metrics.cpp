/*
 * Counts events in atomics and writes them out as Prometheus text. The constructor fixes the route
 * list and allocates one histogram per route, so recording a request later is a lookup and a few
 * relaxed additions, without a lock. The render method loads the counters one after another, so a
 * scrape taken while requests finish is not a single snapshot. Label names are matched to counters
 * by position, which ties each name table to the order of its enum.
 */
#include "server/metrics.hpp"

#include <algorithm>
#include <cstdio>

#include "common/version.hpp"

namespace vesk::server {
namespace {

// Indexed by the enumerator's value, so the names stand in the order of Upload, without its
// closing count.
constexpr std::array<std::string_view, 3> kUploadNames = {"stored", "refused", "failed"};
constexpr std::array<std::string_view, 9> kOpenNames = {
    "sent", "given_back", "delivered", "ticket_unknown", "gone", "not_yet", "in_use", "refused", "failed"};
// Stops the build when an outcome joins Open without a name here; it compares the number of names,
// not their order.
static_assert(kOpenNames.size() == metricIndex(Metrics::Open::count));
// render walks dropped_ and reads a name at each index, so a new phase in Dropped needs its name
// here too.
constexpr std::array<std::string_view, 4> kDroppedNames = {"idle", "header", "body", "answer"};
constexpr std::array<std::string_view, 2> kTurnedNames = {"total", "client"};
constexpr std::array<std::string_view, 2> kEvictedNames = {"idle", "header"};
constexpr std::array<std::string_view, 2> kSlowNames = {"body", "answer"};

// Relaxed order is enough because no other data is published through a counter.
std::uint64_t load(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

// A number as Prometheus reads it, without a locale's separators.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6g", value);
  return text;
}

// Goes out once per metric name, ahead of that metric's samples.
void help(std::string& out, std::string_view name, std::string_view type, std::string_view text) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += text;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Without labels the braces are left out too, as in "vesk_swept_bytes_total 42".
void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

// The value is copied between the quotes unescaped, so it must hold no quote, backslash or line
// feed.
std::string label(std::string_view key, std::string_view value) {
  return std::string(key) + "=\"" + std::string(value) + "\"";
}

}  // namespace

void Metrics::refusal(std::string_view code) {
  // A code the list lacks counts as "other", the last.
  const auto found = std::find(kRefusalCodes.begin(), kRefusalCodes.end(), code);
  // An unknown code leaves found at the end, and that offset is the extra last element of
  // refusals_.
  add(refusals_[static_cast<std::size_t>(found - kRefusalCodes.begin())]);
}

// Only views are kept, so the characters of the route names must outlive this object.
Metrics::Metrics(std::vector<std::string_view> routes) : routes_(std::move(routes)) {
  routes_.emplace_back("other");
  // Sized after "other" is added, so that it has a histogram as well. The atomics inside can be
  // neither copied nor moved, hence an array allocated once and not a growing vector.
  durations_ = std::make_unique<Histogram[]>(routes_.size());
}

void Metrics::request(std::string_view route, double seconds) {
  // A route the list lacks counts as "other", the last.
  const auto found = std::find(routes_.begin(), routes_.end() - 1, route);
  // The search stops before the last element, so a failed one already points at "other".
  Histogram& h = durations_[static_cast<std::size_t>(found - routes_.begin())];
  // Upper bounds are inclusive: 0.03 s passes 0.001, 0.005, 0.01 and 0.025 and stops at index 4,
  // the 0.05 bucket, where exactly 0.05 s lands too.
  std::size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  // A request longer than the last bound, 10 s, enters no bucket and shows only in the count.
  if (bucket < kBuckets.size()) add(h.buckets[bucket]);
  add(h.count);
  // The sum is kept in whole microseconds, the rest cut off, so that it fits an integer counter:
  // 0.25 s adds 250000.
  add(h.micros, static_cast<std::uint64_t>(seconds * 1e6));
}

void Metrics::sweep(const StoreResult<Swept>& swept) {
  // A failed sweep carries no Swept to read, so only its outcome is counted.
  if (!swept) {
    add(sweeps_[1]);
    return;
  }
  add(sweeps_[0]);
  add(sweptSecrets_, static_cast<std::uint64_t>(swept->secrets));
  add(sweptBytes_, swept->bytes);
}

std::string Metrics::render(const std::optional<Usage>& usage) const {
  std::string out;
  help(out, "vesk_build_info", "gauge", "The version of vesk-server that answers.");
  sample(out, "vesk_build_info", label("version", kVersion), 1);

  help(out, "vesk_uploads_total", "counter", "Uploads by outcome: stored, refused, or failed in the store.");
  for (std::size_t i = 0; i < uploads_.size(); ++i) sample(out, "vesk_uploads_total", label("outcome", kUploadNames[i]), load(uploads_[i]));

  help(out, "vesk_opens_total", "counter",
       "Opens by outcome: answer sent whole (the view leased), given back (a cut answer or a lease that ran "
       "out unasked), delivered (the key released and the view counted), a key asked for with a ticket that "
       "holds no lease, gone, not yet available, in use by other opens, refused, or failed in the store.");
  for (std::size_t i = 0; i < opens_.size(); ++i) sample(out, "vesk_opens_total", label("outcome", kOpenNames[i]), load(opens_[i]));

  help(out, "vesk_refusals_total", "counter", "Refused requests by the code of their answer.");
  for (std::size_t i = 0; i < refusals_.size(); ++i) {
    // refusals_ is one longer than kRefusalCodes; the index past the codes is the catch-all.
    const std::string_view code = i < kRefusalCodes.size() ? kRefusalCodes[i] : "other";
    sample(out, "vesk_refusals_total", label("code", code), load(refusals_[i]));
  }

  // Without a count from the store both gauges are absent, since a zero would read as an empty
  // store.
  if (usage) {
    help(out, "vesk_stored_secrets", "gauge", "Secrets in the store now.");
    sample(out, "vesk_stored_secrets", {}, static_cast<std::uint64_t>(usage->secrets));
    help(out, "vesk_stored_bytes", "gauge", "Sealed bytes in the store now.");
    sample(out, "vesk_stored_bytes", {}, usage->bytes);
  }

  help(out, "vesk_sweeps_total", "counter", "Sweeps of expired and used-up secrets, by outcome.");
  sample(out, "vesk_sweeps_total", label("outcome", "done"), load(sweeps_[0]));
  sample(out, "vesk_sweeps_total", label("outcome", "failed"), load(sweeps_[1]));
  help(out, "vesk_swept_secrets_total", "counter", "Secrets the sweeps deleted.");
  sample(out, "vesk_swept_secrets_total", {}, load(sweptSecrets_));
  help(out, "vesk_swept_bytes_total", "counter", "Sealed bytes the sweeps deleted.");
  sample(out, "vesk_swept_bytes_total", {}, load(sweptBytes_));

  help(out, "vesk_connections_open", "gauge", "Connections open now.");
  const std::int64_t open = connections_.load(std::memory_order_relaxed);
  // The gauge is signed; a negative value cast to unsigned would show as a huge number, so it is
  // written as 0.
  sample(out, "vesk_connections_open", {}, open < 0 ? 0 : static_cast<std::uint64_t>(open));
  help(out, "vesk_connections_turned_away_total", "counter",
       "Connections closed at once because the total or the per-client bound was reached.");
  for (std::size_t i = 0; i < turned_.size(); ++i) sample(out, "vesk_connections_turned_away_total", label("bound", kTurnedNames[i]), load(turned_[i]));
  help(out, "vesk_connections_evicted_total", "counter",
       "Connections closed to make room for a new one when all were taken, by the phase they idled in.");
  for (std::size_t i = 0; i < evicted_.size(); ++i) sample(out, "vesk_connections_evicted_total", label("phase", kEvictedNames[i]), load(evicted_[i]));
  help(out, "vesk_connections_too_slow_total", "counter",
       "Connections dropped for moving a body or an answer under the minimum transfer rate.");
  for (std::size_t i = 0; i < slow_.size(); ++i) sample(out, "vesk_connections_too_slow_total", label("phase", kSlowNames[i]), load(slow_[i]));
  help(out, "vesk_connections_dropped_total", "counter",
       "Connections closed by a deadline or a hang-up, by the phase they were in.");
  for (std::size_t i = 0; i < dropped_.size(); ++i) sample(out, "vesk_connections_dropped_total", label("phase", kDroppedNames[i]), load(dropped_[i]));
  help(out, "vesk_buffered_bytes", "gauge", "Memory that uploads and open answers in flight hold now.");
  sample(out, "vesk_buffered_bytes", {}, buffered_.load(std::memory_order_relaxed));

  help(out, "vesk_reloads_total", "counter", "Reloads on SIGHUP, by outcome.");
  sample(out, "vesk_reloads_total", label("outcome", "done"), load(reloads_[0]));
  sample(out, "vesk_reloads_total", label("outcome", "refused"), load(reloads_[1]));

  help(out, "vesk_request_duration_seconds", "histogram", "Time from a request's first byte to its answer's last.");
  for (std::size_t r = 0; r < routes_.size(); ++r) {
    const Histogram& h = durations_[r];
    const std::string route = label("route", routes_[r]);
    // Each stored bucket counts its own range alone, while the format wants every request up to
    // the bound. Stored counts of 2, 3 and 1 come out as 2, 5 and 6.
    std::uint64_t cumulative = 0;
    for (std::size_t b = 0; b < kBuckets.size(); ++b) {
      cumulative += load(h.buckets[b]);
      sample(out, "vesk_request_duration_seconds_bucket", route + "," + label("le", number(kBuckets[b])), cumulative);
    }
    // Taken from the count and not from the running total, which lacks the requests over the last
    // bound.
    sample(out, "vesk_request_duration_seconds_bucket", route + "," + label("le", "+Inf"), load(h.count));
    // Written by hand because sample takes only whole numbers; 1500000 microseconds come out as
    // 1.5.
    out += "vesk_request_duration_seconds_sum{" + route + "} " + number(static_cast<double>(load(h.micros)) / 1e6) + "\n";
    sample(out, "vesk_request_duration_seconds_count", route, load(h.count));
  }
  return out;
}

}  // namespace vesk::server
