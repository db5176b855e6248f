// The request parser of a connection: Beast's HTTP/1 parser with the few
// header fields the service looks at kept, the others counted and dropped,
// and the body handed on as it arrives instead of being gathered. The
// header block is bounded in bytes (by Beast) and in fields (here) while it
// is read.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/secret_buffer.hpp"

namespace vesk::server {

namespace beast = boost::beast;

class RequestParser final : public beast::http::basic_parser<true> {
 public:
  // Receives each piece of the body; false stops the read (the receiver
  // keeps the reason).
  using BodySink = std::function<bool(std::string_view piece)>;

  RequestParser(std::size_t maxHeaderBytes, std::size_t maxFields);

  void setBodySink(BodySink sink) { sink_ = std::move(sink); }

  beast::http::verb method() const { return method_; }
  std::string_view methodText() const { return methodText_; }
  std::string_view target() const { return target_; }
  unsigned version() const { return version_; }

  bool tooManyFields() const { return tooManyFields_; }
  // The locked memory for secrets had no room for a field that is one.
  bool noSecretMemory() const { return noSecretMemory_; }
  // The fields the service decides by. Authorization holds a token and
  // Vesk-Open-Ticket a ticket: both are kept in secret buffers.
  const std::optional<SecretBuffer>& authorization() const { return authorization_; }
  const std::optional<std::string>& transferEncoding() const { return transferEncoding_; }
  // Vesk-Open-Ticket; empty when the field came more than once.
  const std::optional<SecretBuffer>& openTicket() const { return openTicket_; }
  bool hasContentEncoding() const { return hasContentEncoding_; }
  bool sawContentLength() const { return sawContentLength_; }
  bool expectsContinue() const { return expectsContinue_; }
  bool acceptsGzip() const { return acceptsGzip_; }
  // Who the request says it was forwarded for: the X-Forwarded-For and
  // Forwarded fields, each kind's fields joined by commas ("" when absent).
  const std::string& forwardedFor() const { return forwardedFor_; }
  const std::string& forwarded() const { return forwarded_; }
  // Whether a body follows the header and, when known, its length.
  bool hasBody() const { return chunked() || contentLength().value_or(0) > 0; }
  std::optional<std::uint64_t> contentLength() const {
    const auto length = content_length();
    return length ? std::optional<std::uint64_t>(*length) : std::nullopt;
  }
  bool bodyStopped() const { return bodyStopped_; }

  // Let go of the kept Authorization and Vesk-Open-Ticket values as soon
  // as they have been used, rather than with the request.
  void wipeAuthorization() { authorization_.reset(); }
  void wipeOpenTicket() { openTicket_.reset(); }

 private:
  void on_request_impl(beast::http::verb method, beast::string_view methodText, beast::string_view target,
                       int version, beast::error_code& ec) override;
  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
  // Keeps a field that holds a secret; false, with `ec` set, when there is
  // no locked memory left for it.
  bool keepSecret(std::optional<SecretBuffer>& field, std::string_view value, beast::error_code& ec);
  void on_field_impl(beast::http::field name, beast::string_view nameText, beast::string_view value,
                     beast::error_code& ec) override;
  void on_header_impl(beast::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code& ec) override;
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override;
  void on_finish_impl(beast::error_code&) override {}

  std::size_t maxFields_;
  std::size_t fields_ = 0;
  bool tooManyFields_ = false;
  bool noSecretMemory_ = false;
  beast::http::verb method_ = beast::http::verb::unknown;
  std::string methodText_;
  std::string target_;
  unsigned version_ = 11;
  std::optional<SecretBuffer> authorization_;
  std::optional<std::string> transferEncoding_;
  std::string forwardedFor_;
  std::string forwarded_;
  std::optional<SecretBuffer> openTicket_;
  bool hasContentEncoding_ = false;
  bool sawContentLength_ = false;
  bool expectsContinue_ = false;
  bool acceptsGzip_ = false;
  bool bodyStopped_ = false;
  BodySink sink_;
};

}  // namespace vesk::server
