// POST <base>/api/open/<id>/key: the second step of an open. The client
// has every byte and asks for the key with its ticket. Here, and only here,
// the view is counted, durably, before the key is answered.
#include <chrono>

#include "common/secret_buffer.hpp"
#include "common/text.hpp"
#include "server/api/open_key.hpp"
#include "server/api/route_request.hpp"
#include "server/api/route_table.hpp"
#include "server/time_text.hpp"

namespace vesk::server {
namespace {

// The answer to a key's request. It carries the key, so it is built in a
// secret buffer from the first byte: no string along the way holds it.
SecretBuffer keyBody(std::span<const std::uint8_t> key, std::int64_t viewsLeft, std::int64_t expiresAt) {
  const std::string tail = "\",\"views_left\":" + std::to_string(viewsLeft) + ",\"expires_at\":\"" +
                           rfc3339Seconds(expiresAt, Second::containing) + "\"}";
  constexpr std::string_view kHead = "{\"key\":\"";
  SecretBuffer body;
  body.reserve(kHead.size() + (key.size() * 4 + 2) / 3 + tail.size());
  body.append(kHead);
  appendBase64Url(key, body);
  body.append(tail);
  return body;
}

class KeyRequest final : public RouteRequest {
 public:
  using RouteRequest::RouteRequest;
  void start() override;

 private:
  void counted(const Refusal& refusal) override { countOpenRefusal(metrics(), refusal); }
};

void KeyRequest::start() {
  RequestParser& request = this->request();
  const auto ticket = request.openTicket() ? PresentedTicket::read(request.openTicket()->text()) : std::nullopt;
  request.wipeOpenTicket();
  if (!ticket) return refuse(refusals::badTicket(), false);
  const auto digest = ticket->digest();
  if (!digest) {
    api_.log()(LogLevel::error, LogSubject::open, "the digest of a ticket failed");
    return refuse(refusals::storageFailed(), false);
  }
  if (!isIdShaped(id_)) return refuse(refusals::ticketUnknown(), false);
  exchange_.working();
  onWorker([&store = api_.store(), id = std::string(id_), digest = *digest] { return store.settle(id, digest); },
           [this, self = self(), ticket = *ticket](StoreResult<Release> settled) {
             if (exchange_.closed()) return;
             if (!settled) return refuseStoreFailure(settled.error());
             if (settled->kind == Release::Kind::unknown) return refuse(refusals::ticketUnknown(), false);
             auto key = ticket.unmask(settled->maskedKey.text());
             settled->maskedKey.wipe();
             if (!key) {
               api_.log()(LogLevel::error, LogSubject::open, "a settled key could not be unmasked");
               return refuse(refusals::storageFailed(), false);
             }
             // A key asked for again (its answer lost) was counted the
             // first time.
             if (!settled->again) {
               metrics().open(Metrics::Open::delivered);
               // The lease is over: the client holds one fewer.
               exchange_.ledger().with(
                   [&](ClientLedger& held) { held.leaseSettled(exchange_.client(), std::chrono::steady_clock::now()); });
             }
             exchange_.sendSecret(200, kJson, keyBody(*key, settled->viewsLeft, settled->expiresAt));
             wipeBytes(*key);
           });
}

}  // namespace

std::shared_ptr<RouteRequest> startKey(const RouteCall& call) { return startRoute<KeyRequest>(call); }

}  // namespace vesk::server
