// The HTTP exchange of the client programs, over libcurl: one request (POST
// with a body of known length or none, GET or DELETE), the redirects followed here, proxies from
// the environment, TLS verified against the system's roots, HTTP/2 where the
// server picks it, and the final answer read under a size limit, whole into
// memory or streamed to a sink. It knows nothing of what the requests mean;
// the service API above it does.
//
// The rules of the exchange are the sender's program's promise to its users
// and hold for every request: no overall time-out, 30 s to connect, 10 s for
// the TLS handshake, TCP keep-alive every 30 s; HTTP_PROXY, HTTPS_PROXY and
// NO_PROXY in either case; SSL_CERT_FILE and SSL_CERT_DIR; at most 10
// requests in all, 301/302/303 repeated as GET without body, 307/308 as
// they were, Authorization kept only for the first host and its
// subdomains; gzip asked for and undone; no cookies. Pinned by
// tests/e2e/upload-redirect.test.mjs, upload-tls.test.mjs and upload.test.mjs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.hpp"
#include "common/secret_buffer.hpp"

namespace vesk {

// A request body of known length, produced from any offset as the
// connection asks for it; it may be asked again from the start when the
// request has to be sent anew. It must outlive the exchange.
class HttpBody {
 public:
  virtual ~HttpBody() = default;
  // Length of the whole body in bytes, known before anything is sent.
  virtual std::size_t size() const = 0;
  // Writes the bytes from `offset` on into `out`, as many as fit and remain;
  // returns how many (0 at or past the end).
  virtual std::size_t read(std::size_t offset, std::span<char> out) const = 0;
};

// A header field of an answer.
struct HeaderField {
  std::string name;
  std::string value;  // without the blanks around it
};

// A header field of the caller's own for a request. The views must outlive
// the exchange; a value may be a secret (a ticket), and the only copies made
// of it are in secret buffers and in libcurl, whose copies are wiped.
struct RequestField {
  std::string_view name;
  std::string_view value;
};

// The status code and header fields of the final answer.
struct AnswerHead {
  long code = 0;
  std::vector<HeaderField> fields;

  // The value of the first field of that name in any letter case; the view
  // lives as long as this head.
  std::optional<std::string_view> field(std::string_view name) const;
  // The Content-Length field as a number, when there is one well formed.
  std::optional<std::uint64_t> contentLength() const;
};

// Takes the final answer's body as it arrives, for bodies that are better
// not held twice. The bodies of redirects never reach it.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  // Called once, when the final answer's head has arrived, before any byte
  // of its body (also when the body is empty).
  virtual void begin(const AnswerHead& head) = 0;
  // One more piece of the body, after decompression. Returning false stops
  // reading; the answer is then cut short.
  virtual bool take(std::span<const char> bytes) = 0;
};

enum class HttpMethod { post, get, del };

struct HttpRequest {
  HttpMethod method = HttpMethod::post;
  // Where the request goes; it must have passed syntaxFault. It may carry a
  // password in its user info.
  std::string_view address;
  // The Content-Type field; empty sends none.
  std::string_view contentType;
  // Sent as "Authorization: Bearer TOKEN" when non-empty; otherwise the user
  // info of the address, if any, goes as Basic credentials.
  std::string_view bearerToken;
  // Header fields of the caller's own, sent like the bearer token: only to
  // the first host and its subdomains.
  std::span<const RequestField> fields;
  // nullptr: an empty body, sent with Content-Length 0 by a POST; GET and
  // DELETE send no body at all.
  const HttpBody* body = nullptr;
  // The most bytes of the final answer's body that are read (after
  // decompression, so a small compressed answer cannot unfold past it).
  std::uint64_t answerLimit = 0;
  // nullptr: the body is collected into HttpAnswer::body.
  AnswerSink* sink = nullptr;
};

struct HttpAnswer {
  AnswerHead head;
  // The code and the reason phrase as the server sent them (HTTP/1.x), or
  // the code and the standard phrase (HTTP/2, which carries none).
  std::string statusText;
  std::string body;            // without a sink: what arrived, at most answerLimit bytes
  std::uint64_t bodyBytes = 0;  // bytes of the body read, with or without a sink
  bool overLimit = false;       // reading stopped at answerLimit
  // Empty when the whole answer arrived; otherwise why its body stopped
  // short (the connection broke, the limit was reached, the sink stopped),
  // as it came: the message that shows it makes it harmless.
  std::string cutShort;

  long code() const { return head.code; }
};

// Sends the request and follows redirects: after a 303, and after a 301 or
// 302 to a POST, the request goes on as a GET without body; otherwise as it
// was. Returns the final answer, also when its body was cut short, or the
// transport failure `Post "ADDRESS": CAUSE` ("Get", "Delete" for those
// methods), the password in the address shown as
// "***" and the cause made harmless for a terminal.
Result<HttpAnswer> sendRequest(const HttpRequest& request);

// Why the address is not a well-formed URL reference (a control character, a
// malformed percent escape, a character that user info cannot hold, an
// unclosed "[" or a bad port, a colon in the first segment of an address
// without scheme and host; for an http or https address with a host,
// anything libcurl's URL parser refuses), or nullopt when it is well formed.
// A missing or foreign scheme or a missing host is no fault here: those fail
// when the request is sent.
std::optional<std::string> syntaxFault(std::string_view address);
// `parse "ADDRESS": CAUSE` for an address that syntaxFault refused.
std::string addressFailure(std::string_view address, std::string_view cause);

// The address without its user information and "@".
std::string withoutUserInfo(std::string_view address);
// The scheme of the address in lower case, without its ":"; empty when it
// has none.
std::string schemeOf(std::string_view address);
// The host of the address in lower case, without port and brackets; empty
// when the address has no authority or an empty host.
std::string hostName(std::string_view address);

}  // namespace vesk
