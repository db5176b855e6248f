#include "frontend/token.hpp"
namespace vesk {
std::string loadToken(const EnvLookup&) { return {}; }
std::string cleanPath(std::string_view p) { return std::string(p); }
}  // namespace vesk
