#include "transport/exchange.hpp"

#include <curl/curl.h>
#include <curl/options.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/system.hpp"
#include "common/text.hpp"
#include "transport/address.hpp"
#include "transport/messages.hpp"

namespace vesk {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Establishing a connection (name look-up and TCP) gives up after this long.
constexpr long kConnectTimeoutSeconds = 30;
// A server that accepts the connection but stalls the TLS handshake is given
// up on after this long.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// The read buffer for answers streamed to a sink.
constexpr long kSinkReadBytes = 512 << 10;
// Idle time and probe interval of TCP keep-alive.
constexpr long kKeepAliveSeconds = 30;

std::string_view methodWord(HttpMethod method) {
  switch (method) {
    case HttpMethod::post: return "Post";
    case HttpMethod::get: return "Get";
    case HttpMethod::del: return "Delete";
  }
  return "Post";
}

using EasyHandle = std::unique_ptr<CURL, FreeWith<curl_easy_cleanup>>;
using UrlHandle = std::unique_ptr<CURLU, FreeWith<curl_url_cleanup>>;
using CurlText = std::unique_ptr<char, FreeWith<curl_free>>;

// The header list can hold the bearer token: its copies are wiped before
// they are freed.
struct HeaderListDeleter {
  void operator()(curl_slist* list) const {
    for (curl_slist* item = list; item != nullptr; item = item->next) {
      std::string_view text(item->data);
      wipeBytes({reinterpret_cast<std::uint8_t*>(item->data), text.size()});
    }
    curl_slist_free_all(list);
  }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

// The three-digit code of a status line, or 0 when there is none.
long statusCodeOf(std::string_view statusLine) {
  const std::string_view text = statusTextOfLine(statusLine);
  if (text.size() < 3) return 0;
  long code = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    code = code * 10 + (text[i] - '0');
  }
  return code;
}

bool isRedirectCode(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// An environment variable, an empty one counting as unset.
std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

std::string_view firstSet(const char* upper, const char* lower) {
  if (auto value = environment(upper)) return *value;
  if (auto value = environment(lower)) return *value;
  return {};
}

// Why nothing can be sent to the address, or nullopt when it names an http or
// https host.
std::optional<std::string> unsendableCause(std::string_view address) {
  const std::string scheme = schemeOf(address);
  if (scheme.empty()) return std::string(kNoSchemeCause);
  if (scheme != "http" && scheme != "https") {
    return unsupportedSchemeCause(layoutOf(address).scheme);
  }
  if (hostName(address).empty()) return std::string(kNoHostCause);
  return std::nullopt;
}

// A header value may not hold a control character other than a tab: a line
// feed in it would let the value start header fields of its own.
bool isSendableValue(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

// What one request and its answer leave behind; the callbacks fill it.
// The body of a request that has none.
class EmptyBody final : public HttpBody {
 public:
  std::size_t size() const override { return 0; }
  std::size_t read(std::size_t, std::span<char>) const override { return 0; }
};

struct Transfer {
  CURL* handle = nullptr;
  const HttpBody* body = nullptr;
  std::size_t offset = 0;  // next byte of the body to send
  std::uint64_t answerLimit = 0;
  AnswerSink* sink = nullptr;

  std::size_t headerBytes = 0;
  bool headerOverflow = false;
  std::string statusLine;
  AnswerHead head;
  std::string location;
  bool locationSeen = false;
  bool headersDone = false;  // the final answer's header block has ended

  bool redirectCut = false;  // stopped reading the body of a redirect
  bool overLimit = false;    // stopped reading at answerLimit
  bool sinkStopped = false;  // the sink asked to stop
  std::uint64_t bodyBytes = 0;
  std::string answerBody;    // without a sink

  std::optional<SteadyClock::time_point> handshakeStartedAt;
  bool handshakeTimedOut = false;

  bool isRedirect() const { return isRedirectCode(head.code) && !location.empty(); }
};

std::size_t sendBody(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* transfer = static_cast<Transfer*>(data);
  const std::size_t written = transfer->body->read(transfer->offset, {buffer, size * count});
  transfer->offset += written;
  return written;
}

// libcurl rewinds the body when it has to send the request again on a fresh
// connection.
int seekBody(void* data, curl_off_t offset, int origin) {
  auto* transfer = static_cast<Transfer*>(data);
  if (origin != SEEK_SET || offset < 0 ||
      static_cast<std::size_t>(offset) > transfer->body->size()) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  transfer->offset = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

std::size_t takeHeader(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* transfer = static_cast<Transfer*>(data);
  const std::size_t length = size * count;
  // An endless header block would otherwise keep the program reading.
  transfer->headerBytes += length;
  if (transfer->headerBytes > kHeaderBlockLimit) {
    transfer->headerOverflow = true;
    return 0;
  }
  std::string_view line(buffer, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new answer: an interim one (1xx) is followed by another.
    transfer->statusLine = line;
    transfer->head = AnswerHead{statusCodeOf(line), {}};
    transfer->location.clear();
    transfer->locationSeen = false;
    transfer->headersDone = false;
    return length;
  }
  if (line.empty()) {
    if (transfer->head.code >= 200 && !transfer->headersDone) {
      transfer->headersDone = true;
      if (transfer->sink != nullptr && !transfer->isRedirect()) transfer->sink->begin(transfer->head);
    }
    return length;
  }
  if (transfer->headersDone) return length;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimBlanks(line.substr(colon + 1));
  transfer->head.fields.push_back({std::string(name), std::string(value)});
  if (!transfer->locationSeen && equalsIgnoringCase(name, "location")) {
    transfer->location = value;
    transfer->locationSeen = true;
  }
  return length;
}

std::size_t takeBody(char* buffer, std::size_t size, std::size_t count, void* data) {
  auto* transfer = static_cast<Transfer*>(data);
  const std::size_t length = size * count;
  // The body of a redirect is never looked at: stop reading it at once.
  if (transfer->isRedirect()) {
    transfer->redirectCut = true;
    return 0;
  }
  // The bound is counted after decompression, so a small compressed answer
  // cannot unfold into more than this.
  const std::uint64_t room = transfer->answerLimit - transfer->bodyBytes;
  const std::size_t taken = length > room ? static_cast<std::size_t>(room) : length;
  transfer->bodyBytes += taken;
  if (transfer->sink == nullptr) {
    transfer->answerBody.append(buffer, taken);
  } else if (taken > 0 && !transfer->sink->take({buffer, taken})) {
    transfer->sinkStopped = true;
    return 0;
  }
  if (taken < length) {
    transfer->overLimit = true;
    return 0;
  }
  return length;
}

// Sets options on a handle and keeps the first refusal, after which it sets
// nothing more; the exchange checks it once, before anything is sent. An
// option that libcurl refuses would leave a rule of the exchange silently
// unkept: a TLS backend without the context callback, say, would lose the
// handshake bound.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* handle) : handle_(handle) {}

  template <class Value>
  void operator()(CURLoption option, Value value) {
    if (refusal_) return;
    const CURLcode code = curl_easy_setopt(handle_, option, value);
    if (code == CURLE_OK) return;
    // The name as libcurl knows it; an option newer than the library that
    // runs has none there, and goes by its number.
    const curl_easyoption* known = curl_easy_option_by_id(option);
    const std::string name = known != nullptr ? std::string("CURLOPT_") + known->name
                                              : "option " + std::to_string(option);
    refusal_ = optionRefusedCause(name, curl_easy_strerror(code));
  }

  // Why an option was refused, or nullopt while every one was taken.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  CURL* handle_;
  std::optional<std::string> refusal_;
};

// libcurl prepares the TLS context once the TCP connection (and any proxy
// tunnel) is up, right before the handshake starts.
CURLcode handshakeStarts(CURL*, void*, void* data) {
  static_cast<Transfer*>(data)->handshakeStartedAt = SteadyClock::now();
  return CURLE_OK;
}

// Gives up on a TLS handshake that has not finished 10 seconds after it
// started; libcurl's own connect time-out would wait longer.
int watchHandshake(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(data);
  if (!transfer->handshakeStartedAt) return 0;
  // The pre-transfer time is set once the connection, TLS included, is ready
  // for the request.
  curl_off_t ready = 0;
  curl_easy_getinfo(transfer->handle, CURLINFO_PRETRANSFER_TIME_T, &ready);
  if (ready != 0) {
    transfer->handshakeStartedAt.reset();
    return 0;
  }
  if (SteadyClock::now() - *transfer->handshakeStartedAt <= kHandshakeTimeout) return 0;
  transfer->handshakeTimedOut = true;
  return 1;
}

// Settings that hold for every request of the exchange.
void setCommonOptions(OptionSetter& set, char* errorBuffer) {
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_NOSIGNAL, 1L);
  // Only http and https are ever spoken, whatever an address or a redirect
  // names.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are followed here, where the limit, the method change and the
  // Authorization rule are ours.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  set(CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, watchHandshake);
  // Only some TLS backends call this back; the others refuse the option,
  // and then nothing is sent rather than a handshake left without bound.
  set(CURLOPT_SSL_CTX_FUNCTION, handshakeStarts);
  set(CURLOPT_HEADERFUNCTION, takeHeader);
  set(CURLOPT_WRITEFUNCTION, takeBody);
  set(CURLOPT_READFUNCTION, sendBody);
  set(CURLOPT_SEEKFUNCTION, seekBody);

  // The trust store can be redirected; what is not named stays the system's.
  if (auto caFile = environment("SSL_CERT_FILE")) {
    set(CURLOPT_CAINFO, caFile->data());
  }
  if (auto caDir = environment("SSL_CERT_DIR")) {
    set(CURLOPT_CAPATH, caDir->data());
  }

  // NO_PROXY is passed on explicitly, so the upper-case name counts too; an
  // empty list means every host goes through the proxy, if there is one.
  const std::string_view noProxy = firstSet("NO_PROXY", "no_proxy");
  set(CURLOPT_NOPROXY, noProxy.empty() ? "" : noProxy.data());

  static const std::string userAgent =
      std::string("libcurl/") + curl_version_info(CURLVERSION_NOW)->version;
  set(CURLOPT_USERAGENT, userAgent.c_str());
}

// The proxy for a request to an address with this scheme: libcurl on its own
// would ignore an upper-case HTTP_PROXY. An empty text turns proxies off.
const char* proxyFor(std::string_view scheme) {
  const std::string_view proxy = scheme == "https" ? firstSet("HTTPS_PROXY", "https_proxy")
                                                   : firstSet("HTTP_PROXY", "http_proxy");
  return proxy.empty() ? "" : proxy.data();
}

// The header lines of one request: its content type, no Expect or Accept
// field of libcurl's making, and the caller's own fields and the bearer
// token only where they may go. False when libcurl could not grow the list.
bool addFields(HeaderList& headers, const HttpRequest& request, const std::string& contentTypeField,
               bool toFirstSite, bool bearer) {
  const auto add = [&headers](const char* line) {
    curl_slist* grown = curl_slist_append(headers.get(), line);
    if (grown != nullptr) {
      static_cast<void>(headers.release());
      headers.reset(grown);
    }
    return grown != nullptr;
  };
  bool built = add(contentTypeField.c_str());
  // The body is sent at once, without waiting for a 100 Continue.
  built = built && add("Expect:") && add("Accept:");
  for (const RequestField& field : request.fields) {
    if (!toFirstSite) break;
    SecretBuffer line(field.name);
    line.append(": ");
    line.append(field.value);
    built = built && add(line.cString());
  }
  if (bearer) {
    constexpr std::string_view kBearerField = "Authorization: Bearer ";
    SecretBuffer field(kBearerField);
    field.append(request.bearerToken);
    built = built && add(field.cString());
  }
  return built;
}

// The answer that ends the exchange, from its transfer: a failure after the
// header block cuts the body short, it does not fail the request.
HttpAnswer finalAnswer(CURL* handle, Transfer& transfer, CURLcode result, const std::string& failureCause) {
  long version = 0;
  curl_easy_getinfo(handle, CURLINFO_HTTP_VERSION, &version);
  HttpAnswer answer;
  // HTTP/2 carries no reason phrase.
  answer.statusText = version >= CURL_HTTP_VERSION_2_0 ? statusTextOfCode(transfer.head.code)
                                                       : std::string(statusTextOfLine(transfer.statusLine));
  answer.head = std::move(transfer.head);
  answer.body = std::move(transfer.answerBody);
  answer.bodyBytes = transfer.bodyBytes;
  answer.overLimit = transfer.overLimit;
  if (transfer.overLimit) {
    answer.cutShort = kOverLimitCause;
  } else if (transfer.sinkStopped) {
    answer.cutShort = kSinkStoppedCause;
  } else if (result != CURLE_OK) {
    answer.cutShort = failureCause;
  }
  return answer;
}

// After 303, and after 301 and 302 to a POST, the request is repeated as a
// GET without body; otherwise as it was.
HttpMethod methodAfterRedirect(long code, HttpMethod method) {
  if (code == 303 || ((code == 301 || code == 302) && method == HttpMethod::post)) return HttpMethod::get;
  return method;
}

// Why the token or one of the caller's fields cannot go in a header, if so.
std::optional<std::string_view> unsendableHeaderCause(const HttpRequest& request) {
  if (!request.bearerToken.empty() && !isSendableValue(request.bearerToken)) return kBadHeaderValueCause;
  for (const RequestField& field : request.fields) {
    if (!isSendableValue(field.name) || !isSendableValue(field.value)) return kBadFieldValueCause;
  }
  return std::nullopt;
}

// Basic credentials from the address's user info, or none. libcurl keeps
// copies of its own; ours go when `credentials` does.
void setCredentials(OptionSetter& set, std::optional<UserInfo> credentials) {
  if (credentials) {
    set(CURLOPT_HTTPAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, credentials->user.cString());
    set(CURLOPT_PASSWORD, credentials->password.cString());
  } else {
    set(CURLOPT_USERNAME, static_cast<const char*>(nullptr));
    set(CURLOPT_PASSWORD, static_cast<const char*>(nullptr));
  }
}

// Points every callback of one request at its transfer.
void attachTransfer(OptionSetter& set, Transfer& transfer) {
  set(CURLOPT_HEADERDATA, &transfer);
  set(CURLOPT_WRITEDATA, &transfer);
  set(CURLOPT_XFERINFODATA, &transfer);
  set(CURLOPT_SSL_CTX_DATA, &transfer);
  set(CURLOPT_READDATA, &transfer);
  set(CURLOPT_SEEKDATA, &transfer);
  // A large answer streamed to a sink is read in larger pieces: fewer
  // reads and callbacks for a blob of tens of MiB.
  if (transfer.sink != nullptr) set(CURLOPT_BUFFERSIZE, kSinkReadBytes);
}

// The method, set afresh for every request: a redirect may have changed it.
void setMethod(OptionSetter& set, HttpMethod method, const HttpBody& body) {
  set(CURLOPT_CUSTOMREQUEST, method == HttpMethod::del ? "DELETE" : static_cast<const char*>(nullptr));
  if (method == HttpMethod::post) {
    set(CURLOPT_POST, 1L);
    // The size is known before sending, so the body goes with a
    // Content-Length and never in chunks.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
}

// Why a request got no answer: our own bounds first, else libcurl's words.
std::string unansweredCause(const Transfer& transfer, const std::string& failureCause) {
  if (transfer.headerOverflow) return std::string(kHeaderBlockCause);
  if (transfer.handshakeTimedOut) return std::string(kHandshakeTimeoutCause);
  return failureCause;
}

}  // namespace

Result<SecretBuffer> redirectTarget(std::string_view current, std::string_view location) {
  const UrlHandle url(curl_url());
  if (!url) return fail(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  // The current address and the target may carry a password in their user
  // info: libcurl is handed a terminated copy in a secret buffer.
  CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, SecretBuffer(current).cString(),
                                CURLU_NON_SUPPORT_SCHEME);
  if (code != CURLUE_OK) return fail(std::string(curl_url_strerror(code)));
  // Resolved against the current address, as a relative reference would be.
  const std::string reference(location);
  code = curl_url_set(url.get(), CURLUPART_URL, reference.c_str(),
                      CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE);
  if (code != CURLUE_OK) return fail(std::string(curl_url_strerror(code)));
  char* text = nullptr;
  code = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
  if (code != CURLUE_OK) return fail(std::string(curl_url_strerror(code)));
  const CurlText owned(text);
  const std::string_view target(text);
  SecretBuffer result(target);
  // libcurl's own copy is wiped before it is freed.
  wipeBytes({reinterpret_cast<std::uint8_t*>(text), target.size()});
  return result;
}

Result<HttpAnswer> sendRequest(const HttpRequest& request) {
  const std::string_view address = request.address;
  const std::string_view token = request.bearerToken;
  const std::string_view firstWord = methodWord(request.method);
  if (const auto cause = unsendableHeaderCause(request)) return fail(transportFailure(firstWord, address, *cause));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const EasyHandle handle(curl_easy_init());
  if (!handle) {
    return fail(transportFailure(firstWord, address, curl_easy_strerror(CURLE_FAILED_INIT)));
  }
  char errorBuffer[CURL_ERROR_SIZE] = {};
  OptionSetter set(handle.get());
  setCommonOptions(set, errorBuffer);
  const EmptyBody noBody;
  const HttpBody& body = request.body != nullptr ? *request.body : noBody;
  // libcurl would otherwise name a form type for a POST; a request without
  // a type of its own sends no such field.
  const std::string contentTypeField =
      request.contentType.empty() ? "Content-Type:" : "Content-Type: " + std::string(request.contentType);

  const std::string firstHost = hostName(address);
  // The address may carry a password in its user info, and so may the
  // redirect targets that replace it.
  SecretBuffer current(address);
  HttpMethod method = request.method;
  // The token and the caller's own fields go to the first host and its
  // subdomains only.
  bool toFirstSite = true;

  for (int attempt = 1;; ++attempt) {
    if (auto cause = unsendableCause(current.text())) {
      return fail(transportFailure(methodWord(method), current.text(), *cause));
    }
    const std::string scheme = schemeOf(current.text());
    // The user info goes as Basic credentials below, only where no bearer
    // token stands in for it; libcurl gets the address without it.
    const std::string plain = withoutUserInfo(current.text());
    set(CURLOPT_URL, plain.c_str());
    set(CURLOPT_PROXY, proxyFor(scheme));

    const bool bearer = toFirstSite && !token.empty();
    HeaderList headers;
    const bool built = addFields(headers, request, contentTypeField, toFirstSite, bearer);
    if (!built) {
      return fail(transportFailure(methodWord(method), current.text(),
                                   curl_easy_strerror(CURLE_OUT_OF_MEMORY)));
    }
    set(CURLOPT_HTTPHEADER, headers.get());
    setCredentials(set, bearer ? std::nullopt : userInfoOf(current.text()));

    Transfer transfer;
    transfer.handle = handle.get();
    transfer.body = &body;
    transfer.answerLimit = request.answerLimit;
    transfer.sink = request.sink;
    attachTransfer(set, transfer);
    setMethod(set, method, body);

    if (const auto& refusal = set.refusal()) {
      return fail(transportFailure(methodWord(method), current.text(), *refusal));
    }
    errorBuffer[0] = '\0';
    const CURLcode result = curl_easy_perform(handle.get());
    // A refusal here is met before the next request is sent.
    set(CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    headers.reset();

    // Once the final answer's header block has ended, a failure can only
    // concern the body: what arrived so far is the body.
    const bool answered = result == CURLE_OK || transfer.headersDone;
    const std::string failureCause = errorBuffer[0] != '\0' ? std::string(errorBuffer)
                                                            : std::string(curl_easy_strerror(result));
    if (!answered) {
      return fail(transportFailure(methodWord(method), current.text(), unansweredCause(transfer, failureCause)));
    }

    if (!transfer.isRedirect()) return finalAnswer(handle.get(), transfer, result, failureCause);

    auto target = redirectTarget(current.text(), transfer.location);
    if (!target) {
      return fail(transportFailure(methodWord(method), current.text(),
                                   badRedirectCause(transfer.location, target.error().message)));
    }
    method = methodAfterRedirect(transfer.head.code, method);
    if (attempt == kRequestLimit) {
      return fail(transportFailure(methodWord(method), target->text(), kRedirectLimitCause));
    }
    toFirstSite = isDomainOrSubdomain(hostName(target->text()), firstHost);
    current = std::move(*target);
  }
}

std::optional<std::string_view> AnswerHead::field(std::string_view name) const {
  for (const HeaderField& f : fields) {
    if (equalsIgnoringCase(f.name, name)) return std::string_view(f.value);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> AnswerHead::contentLength() const {
  const auto value = field("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (error != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

}  // namespace vesk
