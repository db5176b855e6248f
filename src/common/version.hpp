// The version of vesk, set once in the build (the top CMakeLists.txt) and
// shared by every program and package.
#pragma once

#include <string_view>

namespace vesk {

inline constexpr std::string_view kVersion = VESK_VERSION;

}  // namespace vesk
