#include "service/service.hpp"
namespace vesk {
Result<std::string> uploadSecret(const UploadInput&) { return fail("todo"); }
}  // namespace vesk
