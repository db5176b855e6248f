// Every code a refusal carries: the words programs decide by, and the
// label the metrics count refusals by.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace vesk::server {

inline constexpr std::array<std::string_view, 25> kRefusalCodes = {
    "bad_request", "bad_framing", "unexpected_body", "unsupported_encoding", "header_too_large",
    "not_found",   "method_not_allowed", "token_required", "token_not_accepted", "too_large",
    "bad_upload",  "busy",        "unavailable",     "full",                 "internal",
    "not_ready",   "stopping",    "gone",            "not_yet",              "in_use",
    "bad_ticket",  "ticket_unknown", "too_many",      "cross_site",           "not_json"};

// A code, checked against the list while compiling.
struct RefusalCode {
  consteval RefusalCode(const char* code) : word(code) {  // NOLINT: implicit on purpose
    if (std::find(kRefusalCodes.begin(), kRefusalCodes.end(), word) == kRefusalCodes.end()) {
      throw "a refusal code that kRefusalCodes does not list";
    }
  }
  std::string_view word;
};

}  // namespace vesk::server
