// The sharing service's API as its clients speak it, over the HTTP
// transport: the upload request and its answer, the open request and its
// answer, and share links both ways. Nothing here reads options or prints;
// the callers write the link or the secret that they get back.
//
// One rule looks odd but services rely on it exactly; the tests named here
// pin it, so do not make it stricter: the upload answer's id is the member
// named "id" or, failing that, any spelling of it in other letter case
// ("ID", "Id"); the last string wins, a null leaves the value as it was, and
// any other type makes the answer unreadable. Pinned by UploadAnswer.Decoding
// (service_tests) and the "upper-case ID" case of tests/e2e/upload.test.mjs.
//
// The open answer is read by its refusal code, never by its sentence.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/failure.hpp"
#include "common/sealed_blob.hpp"
#include "common/secret_bytes.hpp"

namespace vesk {

// ---- Uploading ----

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

// The upload answer is a short JSON object or a short refusal; whatever a
// service sends, no more than this is kept.
inline constexpr std::size_t kUploadAnswerLimit = 1 << 20;

// Posts the upload request to the base address + "/api/cli" and returns the
// share link (without a line feed). Failures: the transport failure
// "Post \"ADDRESS\": CAUSE", "server: STATUS: BODY", or
// "unexpected server response: BODY".
Result<std::string> uploadSecret(const UploadInput& input);

// ---- Share links ----

// The option url without any of its trailing "/". A view into `url`.
std::string_view baseAddress(std::string_view url);
// The base address followed by "/api/cli", made in room reserved for it so
// that no outgrown copy of a password in the base is freed unwiped. It holds
// that password too: the caller wipes it.
std::string uploadAddress(std::string_view base);
// The base address followed by "/s/", the id, "#" and the fragment, with the
// base address's user information left out. The id stands unescaped.
std::string shareLink(std::string_view base, std::string_view id, std::string_view fragment);

// A share link taken apart: base + "/s/" + id + "#" + fragment. The
// fragment holds the key: it is wiped when the record dies. Move-only.
struct LinkParts {
  std::string base;
  std::string id;
  std::string fragment;

  LinkParts() = default;
  LinkParts(LinkParts&& other) noexcept;
  LinkParts& operator=(LinkParts&& other) noexcept;
  LinkParts(const LinkParts&) = delete;
  LinkParts& operator=(const LinkParts&) = delete;
  ~LinkParts();
};

// Takes a share link apart the way shareLink put it together: the fragment
// follows the last "#", the id lies between the last "/s/" before it and the
// "#", the base is all before. The id must be 22 characters of canonical
// base64url (a 128-bit id, as a vesk-server draws it) and the base an http
// or https address with a host. Failures have kind damagedLink; none quotes
// the link. The fragment itself is not checked here.
Result<LinkParts> parseShareLink(std::string_view link);

// The base address followed by "/api/open/" and the id.
std::string openAddress(std::string_view base, std::string_view id);

// ---- Opening ----

// The most an open answer's body may hold: the largest blob a service hands
// out, and a little room.
inline constexpr std::uint64_t kOpenAnswerLimit = kLargestSealedBlob + (std::uint64_t{1} << 20);

// Told how much of the sealed blob has arrived, and how much is coming when
// the service said so.
using OpenProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Handed the blob as far as it has arrived, after each piece, when the
// service announced its whole length: the caller may work on those bytes in
// place (open them as they come) but must not keep the span.
using BlobArrival = std::function<void(std::span<std::uint8_t> arrived, std::uint64_t total)>;

// What an open request gives.
struct OpenAnswer {
  enum class Kind {
    opened,  // the blob is here; the view has been counted
    gone,    // expired, used up or never existed
    notYet,  // not available before availableAt; no view was counted
  };
  Kind kind = Kind::gone;
  SecretBytes blob;  // opened: the sealed blob exactly as served (wiped when it dies)
  std::optional<std::int64_t> viewsLeft;  // opened: views still allowed after this one
  std::optional<std::int64_t> expiresAt;  // opened: seconds since the Unix epoch
  std::optional<std::int64_t> availableAt;  // notYet: seconds since the Unix epoch
};

// Posts the open request to `address` (see openAddress) with an empty body
// and reads the answer, the blob straight into one buffer of its size.
// Failures (kind run): the transport failure, an answer cut short or larger
// than kOpenAnswerLimit, a busy service, any other refusal
// ("server: STATUS: SENTENCE"), or an answer that is none of these.
Result<OpenAnswer> openSecret(std::string_view address, const OpenProgress& progress = {},
                              const BlobArrival& arrival = {});

}  // namespace vesk
