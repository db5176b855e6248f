// The integer syntax of option views against a plain model of it, and the
// round trip through decimal.
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "frontend/options.hpp"
#include "reference.hpp"

namespace {

[[noreturn]] void fault(const char* what, std::string_view input) {
  std::fprintf(stderr, "integer: %s for input of %zu bytes\n", what, input.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto got = vesk::parseInteger(input);
  const auto want = vesk::fuzz::integerValue(input);
  if (got.has_value() != want.has_value()) fault("accepts where the model rejects, or back", input);
  if (!got) {
    if (got.error() != want.error()) fault("gives the wrong reason", input);
    return 0;
  }
  if (*got != *want) fault("reads another value than the model", input);

  // Decimal is one of the accepted forms, and the same value comes back.
  const std::string decimal = std::to_string(*got);
  const auto again = vesk::parseInteger(decimal);
  if (!again || *again != *got) fault("does not read its value back from decimal", input);
  return 0;
}
