// Failures travel as values: every fallible step returns std::expected with a
// Failure that carries the exact text the user will see.
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace vesk {

// Why a step failed. Almost every failure ends the run with status 1; a
// broken secure random source ends the process with status 2 instead, since
// nothing safe can be done without randomness.
enum class FailureKind { run, randomSource };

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

}  // namespace vesk
