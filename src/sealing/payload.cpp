#include "sealing/sealing.hpp"
namespace vesk {
Result<Payload> buildPayload(std::string_view, int) { return fail("todo"); }
}  // namespace vesk
