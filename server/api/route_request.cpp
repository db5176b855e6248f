/*
 * Turns store and HTTP faults into refusals, then counts, logs and sends them. A handler calls
 * refuse(), which counts the refusal under its code, lets the route count it through counted(),
 * and then sends it. Store failures come in through refuseStoreFailure(), which logs first and
 * then takes the same path.
 */
#include "server/api/route_request.hpp"

#include <algorithm>

namespace vesk::server {

Refusal refusalOf(const StoreFailure& failure) {
  switch (failure.kind) {
    case StoreFault::full: return refusals::storageFull();
    case StoreFault::unavailable: return refusals::storageUnavailable();
    // Any other kind of failure is answered with a plain 500.
    default: return refusals::storageFailed();
  }
}

Refusal refusalOf(HttpFault fault, const Settings& settings) {
  switch (fault) {
    case HttpFault::conflictingLength: return refusals::conflictingLength();
    case HttpFault::lengthAndCoding: return refusals::lengthAndCoding();
    case HttpFault::unknownCoding: return refusals::unknownTransferCoding();
    case HttpFault::compressedBody: return refusals::compressedBody();
    case HttpFault::headerTooLarge: return refusals::headerTooLarge(settings.maxHeaderBytes);
    case HttpFault::tooManyFields: return refusals::tooManyFields(settings.maxHeaderFields);
    case HttpFault::malformed: break;
  }
  return refusals::malformedRequest();
}

void sendRefusal(Exchange& exchange, const Refusal& refusal, bool closeAfter, std::string extra) {
  // Header lines given by the caller replace this default rather than add to it.
  if (refusal.status == 503 && extra.empty()) extra = "Retry-After: 1\r\n";
  exchange.send(refusal.status, kJson, refusalBody(refusal), extra, closeAfter);
}

std::int64_t leaseEndsIn(std::int64_t busyForMillis) {
  // Adding 999 rounds up: 1000 ms gives 1 and 1001 ms gives 2. The floor of 1 keeps a lease that
  // is just ending from reading as none.
  return std::max<std::int64_t>((busyForMillis + 999) / 1000, 1);
}

// Until its first lease runs out, but a lease given back frees it at once,
// so the wait is short.
std::int64_t retryAfter(std::int64_t busyForMillis) {
  // A lease with 30 seconds left still gives 5.
  return std::clamp<std::int64_t>(leaseEndsIn(busyForMillis), 1, 5);
}

void countOpenRefusal(Metrics& metrics, const Refusal& refusal) {
  // "busy" is a 5xx by status but counts as refused, since nothing broke.
  const bool failed = refusal.status >= 500 && refusal.code != "busy";
  if (refusal.code == "gone") metrics.open(Metrics::Open::gone);
  else if (refusal.code == "not_yet") metrics.open(Metrics::Open::notYet);
  else if (refusal.code == "in_use") metrics.open(Metrics::Open::inUse);
  else if (refusal.code == "ticket_unknown") metrics.open(Metrics::Open::ticketUnknown);
  else metrics.open(failed ? Metrics::Open::failed : Metrics::Open::refused);
}

void RouteRequest::refuse(const Refusal& refusal, bool closeAfter, std::string extra) {
  metrics().refusal(refusal.code);
  counted(refusal);
  sendRefusal(exchange_, refusal, closeAfter, std::move(extra));
}

void RouteRequest::refuseStoreFailure(const StoreFailure& failure) {
  // The store's own message goes to the log only.
  api_.log()(LogLevel::error, LogSubject::storage, failure.message);
  refuse(refusalOf(failure), false);
}

}  // namespace vesk::server
