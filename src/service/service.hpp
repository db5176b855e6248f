// The sharing service's API as its clients speak it, over the HTTP
// transport: the upload request and its answer, the two requests of an open
// and their answers, a secret's state and its deletion, and share links both
// ways. Nothing here reads options or prints;
// the callers write the link or the secret that they get back.
//
// One rule looks odd but services rely on it exactly; the tests named here
// pin it, so do not make it stricter: the upload answer's id is the member
// named "id" or, failing that, any spelling of it in other letter case
// ("ID", "Id"); the last string wins, a null leaves the value as it was, and
// any other type makes the answer unreadable. Pinned by UploadAnswer.Decoding
// (service_tests) and the "upper-case ID" case of tests/e2e/upload.test.mjs.
//
// Every refusal is read by its code, never by its sentence.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/failure.hpp"
#include "common/protocol.hpp"
#include "common/sealed_blob.hpp"
#include "common/secret_buffer.hpp"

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
// share link (without a line feed), which holds the key. Failures: the
// transport failure "Post \"ADDRESS\": CAUSE", "server: STATUS: BODY", or
// "unexpected server response: BODY".
Result<SecretBuffer> uploadSecret(const UploadInput& input);

// ---- Share links ----

// The option url without any of its trailing "/". A view into `url`.
std::string_view baseAddress(std::string_view url);
// The base address followed by "/api/cli". It holds a password of the
// base's user info too.
SecretBuffer uploadAddress(std::string_view base);
// The base address followed by "/s/", the id, "#" and the fragment, with the
// base address's user information left out. The id stands unescaped.
SecretBuffer shareLink(std::string_view base, std::string_view id, std::string_view fragment);

// A share link taken apart: base + "/s/" + id + "#" + fragment. The
// fragment holds the key. Move-only.
struct LinkParts {
  std::string base;
  std::string id;
  SecretBuffer fragment;
};

// Whether a link must carry the key fragment: opening needs it, while
// asking a secret's state or deleting it needs the id alone.
enum class KeyInLink { needed, optional };

// A link as it was pasted, without what pasting left around it: white
// space and invisible characters, the marks of the sentence it stood in
// (".,;:!?" and closing brackets or quotation marks after it, opening ones
// before it), and "%20" after it. No share link begins or ends with any of
// these. A view into `text`.
std::string_view pastedLink(std::string_view text);

// Takes a share link apart the way shareLink put it together, once
// pastedLink has taken off what pasting left around it: the fragment
// follows the last "#" (or, in a link without "#", a "%23" after the last
// "/s/", as some programs pass links on), the id lies between the last "/s/"
// before it and the mark, the base is all before. The id must be 22
// characters of canonical base64url (a 128-bit id, as a vesk-server draws
// it) and the base an http or https address with a host. Where the key is
// optional, a link without a mark is all id and base, and its fragment is
// empty. Failures have kind damagedLink; none quotes the link. The fragment
// itself is not checked here.
Result<LinkParts> parseShareLink(std::string_view link, KeyInLink key = KeyInLink::needed);

// The base address followed by "/api/open/" and the id: where an open
// starts.
std::string openAddress(std::string_view base, std::string_view id);
// The open address followed by "/key": where an open's key is released.
std::string keyAddress(std::string_view base, std::string_view id);
// The base address followed by "/api/secret/" and the id: a secret's state,
// and where it is deleted.
std::string secretAddress(std::string_view base, std::string_view id);

// ---- Opening ----
//
// An open takes two requests. The first leases a view and hands out the
// sealed blob wrapped under a key drawn for this open alone, with a ticket;
// nothing is counted yet, and a lease whose key is never asked for is given
// back. The second, with the ticket, counts the view and releases the key.
// So an answer cut short, or one read in part, costs no view and gives
// away nothing that can be read.

// The most an open answer's body may hold: the largest blob a service hands
// out, and a little room.
inline constexpr std::uint64_t kOpenAnswerLimit = kLargestSealedBlob + (std::uint64_t{1} << 20);

// Told how much of the wrapped blob has arrived, and how much is coming when
// the service said so.
using OpenProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// What the first request of an open gives.
struct OpenAnswer {
  enum class Kind {
    leased,  // the wrapped blob is here, and the ticket for its key
    gone,    // expired, used up, deleted or never existed
    notYet,  // not available before availableAt
    inUse,   // every view left is leased by opens in flight; ask again after retryAfter
  };
  Kind kind = Kind::gone;
  SecretBuffer wrapped;  // leased: the sealed blob wrapped, exactly as served
  SecretBuffer ticket;   // leased: 43 characters of base64url
  std::optional<std::int64_t> availableAt;  // notYet: seconds since the Unix epoch
  std::optional<std::int64_t> retryAfter;   // inUse: whole seconds, as the service said
  std::optional<std::int64_t> leaseEndsIn;  // inUse: whole seconds until the other open's hold ends, when said
};

// Posts the first request of an open to `address` (see openAddress) with an
// empty body and reads the answer, the wrapped blob straight into one buffer
// of its size. No view is counted by it. Failures (kind run): the transport
// failure, an answer cut short or larger than kOpenAnswerLimit, a busy
// service, any other refusal ("server: STATUS: SENTENCE"), or an answer that
// is none of these (a 200 without a well-formed ticket among them).
Result<OpenAnswer> openSecret(std::string_view address, const OpenProgress& progress = {});

// The size of the key an open's blob is wrapped under.
using protocol::kOpenKeyBytes;

// What the second request of an open gives.
struct KeyAnswer {
  enum class Kind {
    released,       // the key is here; the view has been counted
    ticketUnknown,  // the lease ran out or was given back: open again from the first request
    gone,           // the secret went in the meantime
  };
  Kind kind = Kind::gone;
  SecretBuffer key;                       // released: kOpenKeyBytes bytes
  std::optional<std::int64_t> viewsLeft;  // released: views still allowed after this one
  std::optional<std::int64_t> expiresAt;  // released: seconds since the Unix epoch
};

// Posts the second request of an open to `address` (see keyAddress) with
// the ticket of the first. Asking again with the same ticket counts
// nothing twice. Failures of kind unavailable may be asked again with the
// same ticket: the transport failure and a 503 (busy, storage unreachable).
// Other failures (kind run): a refused ticket, any other refusal, an answer
// that is none of these.
Result<KeyAnswer> releaseKey(std::string_view address, std::string_view ticket);

// ---- A secret's state, and deleting it ----

struct SecretStatus {
  enum class State { ready, notYet, inUse, gone };
  State state = State::gone;
  std::optional<std::int64_t> viewsLeft;    // views not spent yet, leased ones included
  std::optional<std::int64_t> expiresAt;    // seconds since the Unix epoch
  std::optional<std::int64_t> availableAt;  // seconds since the Unix epoch
  std::optional<std::int64_t> leaseEndsIn;  // inUse: whole seconds until the other open's hold ends, when said
};

// Asks the state at `address` (see secretAddress); counts nothing. Failures:
// the transport failure, a refusal, an answer that is none of these.
Result<SecretStatus> secretStatus(std::string_view address);

// Deletes the secret at `address` (see secretAddress), with any open in
// flight. True when it was deleted, false when there was nothing to delete.
// Failures as secretStatus's.
Result<bool> deleteSecret(std::string_view address);

}  // namespace vesk
