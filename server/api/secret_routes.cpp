// GET and HEAD <base>/api/secret/<id>: what is known of a secret, counting
// nothing; DELETE: the secret goes at once. A malformed id is answered as an
// unknown one, so nothing about ids can be learnt by probing.
#include "server/api/route_request.hpp"
#include "server/api/route_table.hpp"
#include "server/time_text.hpp"

namespace vesk::server {
namespace {

std::string stateBody(const SecretState& state) {
  const std::string_view word = state.kind == SecretState::Kind::ready    ? "ready"
                                : state.kind == SecretState::Kind::notYet ? "not_yet"
                                                                          : "in_use";
  std::string body = "{\"state\":\"" + std::string(word) + "\",\"views_left\":" + std::to_string(state.viewsLeft) +
                     ",\"expires_at\":\"" + rfc3339Seconds(state.expiresAt, Second::containing) +
                     "\",\"available_at\":\"" + rfc3339Seconds(state.availableAt) + "\"";
  // In use: how long the first hold has left, so that a reader can tell a
  // passing open from a secret someone keeps busy by opening it again.
  if (state.kind == SecretState::Kind::busy) {
    body += ",\"retry_after\":" + std::to_string(retryAfter(state.busyFor)) +
            ",\"lease_ends_in\":" + std::to_string(leaseEndsIn(state.busyFor));
  }
  body += '}';
  return body;
}

class StateRequest final : public RouteRequest {
 public:
  using RouteRequest::RouteRequest;

  void start() override {
    if (!isIdShaped(id_)) return refuse(refusals::gone(), false);
    exchange_.working();
    onWorker([&store = api_.store(), id = std::string(id_)] { return store.state(id); },
             [this, self = self()](StoreResult<SecretState> state) {
               if (exchange_.closed()) return;
               if (!state) return refuseStoreFailure(state.error());
               if (state->kind == SecretState::Kind::gone) return refuse(refusals::gone(), false);
               exchange_.send(200, kJson, stateBody(*state), {}, false);
             });
  }
};

class DeleteRequest final : public RouteRequest {
 public:
  using RouteRequest::RouteRequest;

  void start() override {
    if (!isIdShaped(id_)) return refuse(refusals::gone(), false);
    exchange_.working();
    onWorker([&store = api_.store(), id = std::string(id_)] { return store.remove(id); },
             [this, self = self()](StoreResult<bool> removed) {
               if (exchange_.closed()) return;
               if (!removed) return refuseStoreFailure(removed.error());
               if (!*removed) return refuse(refusals::gone(), false);
               exchange_.send(204, kJson, {}, {}, false);
             });
  }
};

}  // namespace

std::shared_ptr<RouteRequest> startState(const RouteCall& call) { return startRoute<StateRequest>(call); }
std::shared_ptr<RouteRequest> startDelete(const RouteCall& call) { return startRoute<DeleteRequest>(call); }

}  // namespace vesk::server
