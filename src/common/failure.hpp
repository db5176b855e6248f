// Failures travel as values: every fallible step returns std::expected with a
// Failure that carries the exact text the user will see.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vesk {

// Why a step failed, where a caller acts on the kind and not only on the
// text. Almost every failure ends a run with status 1; a broken secure
// random source ends the process with status 2 instead, since nothing safe
// can be done without randomness. The kinds of opening a secret let the
// recipient's program tell a typo in a passphrase (ask again) from a link
// or a secret that can never open, and a service that failed for now (ask
// again) from one that refused.
enum class FailureKind {
  run,
  randomSource,
  damagedLink,       // a share link or key fragment that is not well formed
  wrongPassphrase,   // the passphrase does not open the link's wrapped key
  damagedSecret,     // a sealed blob that does not authenticate under its key
  unreadableSecret,  // an authenticated payload that is neither a text nor a file
  unavailable,       // the service or the way to it failed for now; the same request may be sent again
};

struct Failure {
  std::string message;
  FailureKind kind = FailureKind::run;
};

template <class T>
using Result = std::expected<T, Failure>;

// Builds the unexpected value for a run failure with the given text.
inline std::unexpected<Failure> fail(std::string message) {
  return std::unexpected(Failure{std::move(message), FailureKind::run});
}
// The same for a failure of another kind.
inline std::unexpected<Failure> fail(FailureKind kind, std::string message) {
  return std::unexpected(Failure{std::move(message), kind});
}

}  // namespace vesk
