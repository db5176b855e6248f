// The exchange with the sharing service: the upload request, the HTTP
// exchange itself, the answer and the share link. Nothing here reads options
// or prints; the caller writes the link it returns.
//
// One rule looks odd but services rely on it exactly; the tests named here
// pin it, so do not make it stricter: the answer's id is the member named
// "id" or, failing that, any spelling of it in other letter case ("ID",
// "Id"); the last string wins, a null leaves the value as it was, and any
// other type makes the answer unreadable. Pinned by UploadAnswer.Decoding
// (service_tests) and the "upper-case ID" case of tests/e2e/upload.test.mjs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/failure.hpp"

namespace vesk {

// The limits that travel with a sealed blob.
struct UploadLimits {
  std::int64_t availableIn = 0;  // whole seconds before access is allowed
  bool burn = false;             // delete on first successful view
  std::int64_t expiresIn = 0;    // lifetime, whole seconds
  std::int64_t maxViews = 1;     // sent unchanged, whatever its sign
};

struct UploadInput {
  std::span<const std::uint8_t> sealedBlob;
  UploadLimits limits;
  std::string_view url;       // option url as typed
  std::string_view token;     // bearer token; sent only when non-empty
  std::string_view fragment;  // key fragment for the link
};

// Posts the upload request to the base address + "/api/cli" and returns the
// share link (without a line feed). Failures: the transport failure
// "Post \"ADDRESS\": CAUSE", "server: STATUS: BODY", or
// "unexpected server response: BODY".
Result<std::string> uploadSecret(const UploadInput& input);

}  // namespace vesk
