#include "server/http/request_parser.hpp"

#include <boost/beast/http/error.hpp>

#include "common/protocol.hpp"
#include "common/text.hpp"

namespace vesk::server {
namespace {

namespace http = beast::http;


// True when an Accept-Encoding value names gzip (or "*") with a weight
// above zero.
bool namesGzip(std::string_view value) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
    const std::size_t semicolon = item.find(';');
    const std::string_view coding = trimBlanks(item.substr(0, semicolon));
    if (!equalsIgnoringCase(coding, "gzip") && coding != "*") continue;
    if (semicolon == std::string_view::npos) return true;
    std::string_view params = trimBlanks(item.substr(semicolon + 1));
    if (params.size() < 2 || lowerAscii(params[0]) != 'q' || params[1] != '=') return true;
    params.remove_prefix(2);
    // "q=0", "q=0.", "q=0.000": refused; any other weight accepts.
    bool zero = !params.empty() && params[0] == '0';
    for (std::size_t i = 1; zero && i < params.size(); ++i) zero = params[i] == '.' || params[i] == '0';
    if (!zero) return true;
  }
  return false;
}

}  // namespace

RequestParser::RequestParser(std::size_t maxHeaderBytes, std::size_t maxFields) : maxFields_(maxFields) {
  header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
  // No bound yet: a Content-Length is judged by the route once the header
  // is known, which then bounds a chunked body too.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb method, beast::string_view methodText, beast::string_view target,
                                    int version, beast::error_code&) {
  method_ = method;
  methodText_.assign(methodText.data(), methodText.size());
  target_.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

namespace {

// Appends one more field of a list-valued header: several fields of one
// name read as one list, in the order received.
void appendListField(std::string& list, std::string_view value) {
  if (!list.empty()) list += ", ";
  list += value;
}

}  // namespace

bool RequestParser::keepSecret(std::optional<SecretBuffer>& field, std::string_view value, beast::error_code& ec) {
  try {
    // A second such field leaves it unclear which one counts.
    if (field) {
      field.emplace();
    } else {
      field.emplace(value);
    }
    return true;
  } catch (const SecretMemoryFull&) {
    noSecretMemory_ = true;
    ec = http::error::header_limit;
    return false;
  }
}

void RequestParser::on_field_impl(http::field name, beast::string_view nameField, beast::string_view fieldValue,
                                  beast::error_code& ec) {
  const std::string_view value(fieldValue.data(), fieldValue.size());
  const std::string_view nameText(nameField.data(), nameField.size());
  // Counted as they arrive, so a flood of tiny fields stops at the bound
  // rather than at the end of the block.
  if (++fields_ > maxFields_) {
    tooManyFields_ = true;
    ec = http::error::header_limit;
    return;
  }
  switch (name) {
    case http::field::authorization:
      // A second Authorization field leaves it unclear which one counts.
      if (!keepSecret(authorization_, value, ec)) return;
      break;
    case http::field::transfer_encoding:
      // Beast has refused a second one already; keep what was sent.
      transferEncoding_ = std::string(value);
      break;
    case http::field::unknown:
      if (equalsIgnoringCase(nameText, protocol::kOpenTicketField)) {
        if (!keepSecret(openTicket_, value, ec)) return;
      } else if (equalsIgnoringCase(nameText, "X-Forwarded-For")) {
        appendListField(forwardedFor_, value);
      }
      break;
    case http::field::content_encoding: hasContentEncoding_ = true; break;
    case http::field::content_length: sawContentLength_ = true; break;
    case http::field::expect:
      if (equalsIgnoringCase(trimBlanks(value), "100-continue")) expectsContinue_ = true;
      break;
    case http::field::accept_encoding:
      if (namesGzip(value)) acceptsGzip_ = true;
      break;
    case http::field::forwarded: appendListField(forwarded_, value); break;
    default: break;
  }
}

void RequestParser::on_header_impl(beast::error_code&) {}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) {}

std::size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
  if (!sink_ || !sink_(std::string_view(body.data(), body.size()))) {
    bodyStopped_ = true;
    ec = http::error::body_limit;
    return 0;
  }
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) {
  return on_body_impl(body, ec);
}

}  // namespace vesk::server
