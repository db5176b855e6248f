// The bearer-token lookup. Private to frontend.
#pragma once

#include <string>
#include <string_view>

#include "frontend/options.hpp"

namespace vesk {

// VESK_TOKEN trimmed, else the token file under HOME read whole and trimmed,
// else "". Never fails and never writes anything.
SecretBuffer loadToken(const EnvLookup& env);

// The bearer token of a run: the token option exactly as typed when it is
// not empty (the environment is then not read at all), else loadToken(env).
SecretBuffer bearerToken(std::string_view option, const EnvLookup& env);

// Lexical cleaning of a path: runs of "/" folded, "." elements dropped, ".."
// elements removed with the element before them, no trailing "/".
std::string cleanPath(std::string_view path);

}  // namespace vesk
