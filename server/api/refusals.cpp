/*
 * Builds the service's error answers as plain values and turns one into its JSON body. The
 * functions in refusals all go through make(), which leaves the optional fields empty or zero;
 * inUse() and notYet() set theirs afterwards, and refusalBody() adds the availability time and the
 * lease's end when they are set. Sizes and waits are worded by sizeText() and durationText(), so
 * they read alike across refusals. Nothing here sends, logs or keeps state, so the calls need no
 * order.
 */
#include "server/api/refusals.hpp"

#include <array>

#include "common/protocol.hpp"
#include "common/sealed_blob.hpp"
#include "common/text.hpp"

namespace vesk::server {
namespace {

// JSON string contents: the sentences are ours, but names and times pass
// through here too.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would count as below 0x20;
    // as unsigned it is 195 and is copied through unchanged.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHexDigits[b >> 4];
      out += kHexDigits[b & 0xF];
    } else {
      out += c;
    }
  }
  out += '"';
}

// An exact multiple prints without a decimal, so 2048 with KiB gives "2 KiB", while 1025 gives 10
// tenths and prints "1.0 KiB". The unit must not be zero.
std::string withUnit(std::uint64_t value, std::uint64_t unit, std::string_view name) {
  if (value % unit == 0) return std::to_string(value / unit) + " " + std::string(name);
  // One decimal, rounded down, enough to tell 1.5 MiB from 2 MiB.
  const std::uint64_t tenths = value * 10 / unit;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + std::string(name);
}

// "this service accepts at most 64 MiB once sealed, which holds a file of
// up to 47.9 MiB": a sender knows the size of the file, not of what sealing
// makes of it.
std::string sealedLimitText(std::uint64_t limit) {
  std::string text = "this service accepts at most " + sizeText(limit) + " once sealed";
  // A limit too small for even an empty file drops this clause and leaves the sentence whole.
  // Rounding down matters here: 64 MiB holds slightly less than 48 MiB of file, and "48 MiB" would
  // promise a size that does not fit.
  if (const auto file = largestFile(limit)) text += ", which holds a file of up to " + sizeText(*file);
  return text;
}

// The last two fields of Refusal are not named here and keep their default of 0, which
// refusalBody() reads as no lease to report.
Refusal make(int status, RefusalCode code, std::string message) {
  return Refusal{status, std::string(code.word), std::move(message), {}};
}

}  // namespace

std::string sizeText(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kMiB = kKiB * 1024;
  constexpr std::uint64_t kGiB = kMiB * 1024;
  // The largest unit that the size reaches is taken, so the order of these tests matters. One byte
  // short of 1 MiB is still counted in KiB and prints "1023.9 KiB".
  if (bytes >= kGiB) return withUnit(bytes, kGiB, "GiB");
  if (bytes >= kMiB) return withUnit(bytes, kMiB, "MiB");
  if (bytes >= kKiB) return withUnit(bytes, kKiB, "KiB");
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::string durationText(std::int64_t seconds) {
  struct Unit {
    std::int64_t size;
    std::string_view one;
    std::string_view many;
  };
  static constexpr std::array<Unit, 4> kUnits{{
      {86400, "day", "days"}, {3600, "hour", "hours"}, {60, "minute", "minutes"}, {1, "second", "seconds"}}};
  // Without this, zero would pass through the loop with no unit counted and give an empty string;
  // negative values get the same text.
  if (seconds <= 0) return "0 seconds";
  std::string out;
  for (const Unit& unit : kUnits) {
    const std::int64_t count = seconds / unit.size;
    // Units that count zero are left out, also in the middle. 5400 seconds has no day, then 1 hour
    // with 1800 left, then 30 minutes with 0 left, which gives "1 hour 30 minutes".
    if (count == 0) continue;
    seconds %= unit.size;
    if (!out.empty()) out += ' ';
    out += std::to_string(count) + " " + std::string(count == 1 ? unit.one : unit.many);
  }
  return out;
}

std::optional<std::uint64_t> largestFile(std::uint64_t sealedLimit) {
  // Sealed: nonce, the payload {"b":"BASE64","k":"file","n":"NAME"}, tag.
  // The base64 takes four characters for every three bytes begun.
  constexpr std::uint64_t kAroundBase64 = kSealedOverhead + kFilePayloadFrame + kFileNameAllowance;
  // The subtraction below is unsigned and would wrap to a huge size for a smaller limit. A limit
  // equal to the frame passes and gives 0, an empty file.
  if (sealedLimit < kAroundBase64) return std::nullopt;
  // Dividing first drops an unfinished base64 group, which can hold no data. With 10 characters
  // left there are 2 groups and so 6 bytes; multiplying first would give 7 bytes, which need 12
  // characters.
  return (sealedLimit - kAroundBase64) / 4 * 3;
}

// The error and code members are written in each body, the other two only when set. Since
// retryAfter is not written here, a client sees that wait in the sentence alone unless the sender
// adds a header for it.
std::string refusalBody(const Refusal& refusal) {
  std::string body = "{\"error\":";
  appendJsonString(body, refusal.message);
  body += ",\"code\":";
  appendJsonString(body, refusal.code);
  if (!refusal.availableAt.empty()) {
    body += ",\"available_at\":";
    appendJsonString(body, refusal.availableAt);
  }
  if (refusal.leaseEndsIn > 0) body += ",\"lease_ends_in\":" + std::to_string(refusal.leaseEndsIn);
  body += '}';
  return body;
}

namespace refusals {

Refusal malformedRequest() {
  return make(400, "bad_request", "the request is not well-formed HTTP/1.1");
}
Refusal conflictingLength() {
  return make(400, "bad_framing", "the request gives two different lengths for its body; send one Content-Length");
}
Refusal lengthAndCoding() {
  return make(400, "bad_framing",
              "the request has both Content-Length and Transfer-Encoding; send only one of them");
}
Refusal unknownTransferCoding() {
  return make(400, "bad_framing",
              "the request's transfer coding is not supported; send the body with Content-Length or as "
              "\"Transfer-Encoding: chunked\" alone");
}
Refusal compressedBody() {
  return make(415, "unsupported_encoding",
              "request bodies must not be compressed; send the body without Content-Encoding");
}
Refusal headerTooLarge(std::uint64_t limit) {
  return make(431, "header_too_large",
              "the request's header block is larger than this service accepts (" + sizeText(limit) + ")");
}
// Shares its code with headerTooLarge(), so a program handles both alike and only the sentence
// tells bytes from a field count.
Refusal tooManyFields(std::uint64_t limit) {
  return make(431, "header_too_large",
              "the request has more header fields than this service accepts (" + std::to_string(limit) + ")");
}
Refusal unexpectedBody() {
  return make(400, "unexpected_body", "this request takes no body; send it without one");
}
Refusal crossSite() {
  return make(403, "cross_site", "a page of another site may not change anything here");
}
// This overload is about the Content-Type and answers 415; the one that takes an offset answers
// 400 for a body that fails to parse.
Refusal notJson() {
  return make(415, "not_json", "an upload must be sent with Content-Type: application/json");
}
// Most often a service address that lacks the base path, or names another.
Refusal notFound() {
  return make(404, "not_found",
              "there is nothing at this address; check that it names the service with its base path (vesk -url "
              "or VESK_URL, or the link given to vesk-open)");
}
// The list goes into the sentence as given, in the form that allowText() makes, such as "GET,
// HEAD".
Refusal methodNotAllowed(std::string_view allowed) {
  return make(405, "method_not_allowed", "this address answers only " + std::string(allowed));
}
// countOpenRefusal() looks for this code by name to keep it out of the failures, although its
// status is 503; a changed word here must change there too.
Refusal busy() {
  return make(503, "busy",
              "the service is busy: the uploads and opens in flight, or this client's own, hold the memory it "
              "has for them; try again in a moment");
}
Refusal tokenRequired() {
  return make(401, "token_required",
              "this service takes uploads only with a token: give vesk one with -token, VESK_TOKEN or the file "
              "~/.config/vesk/token (other clients send the header Authorization: Bearer TOKEN)");
}
Refusal tokenNotAccepted() {
  return make(401, "token_not_accepted",
              "this token is not accepted by this service: vesk takes it from -token, else VESK_TOKEN, else the "
              "file ~/.config/vesk/token; check the one that is set first");
}

namespace {
// Past a pace of `what` per client.
Refusal overPace(std::string_view what, std::uint64_t perMinute, std::int64_t seconds) {
  // The noun must be a plural that fits after the number: "opens" with 30 and 12 gives "at most 30
  // opens a minute from one client; try again in 12 seconds".
  return make(429, "too_many",
              "this service takes at most " + std::to_string(perMinute) + " " + std::string(what) +
                  " a minute from one client; try again in " + durationText(seconds));
}
}  // namespace

Refusal tooManyUploads(std::uint64_t perMinute, std::int64_t seconds) {
  return overPace("secrets", perMinute, seconds);
}
// For a size that can be estimated: the sentence gives both the estimate and the limit, whereas
// secretTooLarge() can only say that the limit was passed.
Refusal uploadTooLarge(std::uint64_t sealedEstimate, std::uint64_t limit) {
  return make(413, "too_large",
              "the secret is about " + sizeText(sealedEstimate) + " once sealed; " + sealedLimitText(limit));
}
Refusal secretTooLarge(std::uint64_t limit) {
  return make(413, "too_large",
              "the secret is more than " + sizeText(limit) + " once sealed; " + sealedLimitText(limit));
}
Refusal notJson(std::uint64_t offset) {
  return make(400, "bad_upload",
              "the upload is not valid JSON (it goes wrong at byte " + std::to_string(offset) + ")");
}
Refusal notAnObject() {
  return make(400, "bad_upload", "the upload must be a JSON object with the secret and its limits");
}
Refusal duplicateMember(std::string_view name) {
  return make(400, "bad_upload", "the upload names " + std::string(name) + " twice; give it once");
}
Refusal missingMember(std::string_view name) {
  return make(400, "bad_upload", "the upload has no " + std::string(name) + "; every upload needs it");
}
Refusal notWholeNumber(std::string_view name) {
  return make(400, "bad_upload", std::string(name) + " must be a whole number");
}
// Kept apart from notWholeNumber() because the value may be a proper whole number and still have
// too many digits to be taken.
Refusal outOfRange(std::string_view name) {
  return make(400, "bad_upload", std::string(name) + " is out of range (a whole number of at most 19 digits)");
}
Refusal notBoolean(std::string_view name) {
  return make(400, "bad_upload", std::string(name) + " must be true or false");
}
Refusal notBase64String(std::string_view name) {
  return make(400, "bad_upload", std::string(name) + " must be a string of base64");
}
Refusal notBase64() {
  return make(400, "bad_upload",
              "ciphertext is not valid base64 (standard alphabet, \"=\" padding, no line breaks)");
}
Refusal tooShort(std::uint64_t minimum) {
  return make(400, "bad_upload",
              "ciphertext is too short to be a sealed secret (at least " + std::to_string(minimum) +
                  " bytes once decoded)");
}
// The limits name the vesk option that sets each member, since vesk users
// read these sentences as vesk prints them.
Refusal noViews() { return make(400, "bad_upload", "max_views must be at least 1 (vesk -views)"); }
Refusal tooManyViews(std::int64_t maximum) {
  return make(400, "bad_upload",
              "max_views may be at most " + std::to_string(maximum) + " on this service (vesk -views)");
}
Refusal noLifetime() { return make(400, "bad_upload", "expires_in must be at least 1 second (vesk -expire)"); }
// The maximum is given in seconds, the unit of expires_in, and again in words: 604800 reads
// "604800 seconds (7 days)".
Refusal lifetimeTooLong(std::int64_t maximum) {
  return make(400, "bad_upload",
              "the lifetime is longer than this service allows: expires_in (vesk -expire) may be at most " +
                  std::to_string(maximum) + " seconds (" + durationText(maximum) + ")");
}
Refusal negativeDelay() { return make(400, "bad_upload", "available_in (vesk -at) must not be negative"); }
// The sentence asks for strictly less, since a secret whose two times are equal would never have a
// moment in which it could be opened.
Refusal availableAfterExpiry() {
  return make(400, "bad_upload",
              "the secret would expire before it becomes available: available_in must be less than expires_in "
              "(with vesk, give an -expire lifetime that reaches past the -at time)");
}

Refusal storageFull() {
  return make(507, "full", "the service has no room for more secrets right now; try again later");
}
// Uses the code "too_many" like the pace refusals, so a program backs off in the same way; the
// sentence adds that freeing an own secret may help sooner.
Refusal clientStorageFull(std::uint64_t limit, std::int64_t seconds) {
  return make(429, "too_many",
              "this service keeps at most " + sizeText(limit) + " of secrets for one client at a time; try again "
              "once one of yours is opened, deleted or expires, or in " + durationText(seconds));
}
Refusal storageUnavailable() {
  return make(503, "unavailable", "the service's storage cannot be reached right now; try again in a moment");
}
Refusal storageFailed() {
  return make(500, "internal", "the service failed to handle the secret; try again");
}

Refusal notReady(std::int64_t timeoutMillis) {
  // Zero must be handled first: it is also a multiple of 1000 and would otherwise read "within 0
  // s".
  if (timeoutMillis == 0) {
    return make(503, "not_ready", "the service's storage cannot be reached right now, so it takes no requests");
  }
  // Whole seconds are shown as such and the rest stays in milliseconds, so 2000 gives "2 s" and
  // 1500 gives "1500 ms".
  const std::string wait = timeoutMillis % 1000 == 0 ? std::to_string(timeoutMillis / 1000) + " s"
                                                     : std::to_string(timeoutMillis) + " ms";
  return make(503, "not_ready", "the service's storage did not answer within " + wait + ", so it takes no requests");
}
Refusal stopping() { return make(503, "stopping", "the service is stopping and takes no new requests"); }

// One answer covers all three causes, so the client cannot tell from it whether the id ever
// existed.
Refusal gone() {
  return make(404, "gone", "this secret is gone: it has expired, has been viewed as often as allowed, or never existed");
}
Refusal inUse(std::int64_t retryAfter, std::int64_t leaseEndsIn) {
  Refusal refusal = make(409, "in_use",
                         "someone is opening this secret right now and every view left is taken until that "
                         "open ends; try again in " + durationText(retryAfter));
  // The two waits differ: retryAfter is when another try is worthwhile and is already in the
  // sentence, while leaseEndsIn goes into the body as lease_ends_in.
  refusal.retryAfter = retryAfter;
  refusal.leaseEndsIn = leaseEndsIn;
  return refusal;
}
Refusal tooManyOpens(std::uint64_t perMinute, std::int64_t seconds) { return overPace("opens", perMinute, seconds); }
Refusal tooManyLeases(std::uint64_t limit, std::int64_t seconds) {
  return make(429, "too_many",
              "this client holds " + std::to_string(limit) + " opens whose key it has not asked for, as many as this "
              "service allows at once; ask for their keys, or try again in " + durationText(seconds));
}
// The field name and length come from the protocol constants, so the sentence follows when they
// change.
Refusal badTicket() {
  return make(400, "bad_ticket",
              "the " + std::string(protocol::kOpenTicketField) + " field must hold the " +
                  std::to_string(protocol::kTicketLength) + "-character ticket that the open gave");
}
Refusal ticketUnknown() {
  return make(404, "ticket_unknown",
              "this open ticket is unknown or its lease has ended; open the secret again for a new one");
}
Refusal notYet(const std::string& availableAt) {
  Refusal refusal = make(403, "not_yet", "this secret cannot be opened before " + availableAt);
  // Setting this makes refusalBody() add available_at, so programs need not pick the time out of
  // the sentence.
  refusal.availableAt = availableAt;
  return refusal;
}

}  // namespace refusals
}  // namespace vesk::server
