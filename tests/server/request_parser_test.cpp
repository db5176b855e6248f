// The request parser keeps the two fields that hold secrets, the token in
// Authorization and the ticket in Vesk-Open-Ticket, and no copy of either
// may reach freed memory unwiped: not the value kept, nor one replaced by a
// second field of the same name.
#include "server/http/request_parser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <string>

#include "../support/freed_watch.hpp"

namespace vesk::server {
namespace {

constexpr std::string_view kToken = "Bearer token-0123456789abcdef-0123456789";
constexpr std::string_view kTicket = "ticket-0123456789abcdef-0123456789abcdef";

using Kept = const std::optional<SecretBuffer>& (RequestParser::*)() const;

TEST(RequestParser, KeptSecretsAreWipedWhenLetGo) {
  struct Case {
    const char* name;
    std::string fields;         // header fields, each ending in CRLF
    std::string_view secret;    // watched for in freed memory
    Kept kept;
    std::string_view expected;  // what the parser keeps of the field
  };
  const std::string token(kToken);
  const std::string ticket = "Vesk-Open-Ticket: " + std::string(kTicket) + "\r\n";
  const Case cases[] = {
      {"token", "Authorization: " + token + "\r\n", kToken, &RequestParser::authorization, kToken},
      // A second field leaves nothing kept, and the first one's token gone.
      {"two tokens", "Authorization: " + token + "\r\nAuthorization: Bearer other\r\n", kToken,
       &RequestParser::authorization, ""},
      {"ticket", ticket, kTicket, &RequestParser::openTicket, kTicket},
      {"two tickets", ticket + "vesk-open-ticket: other\r\n", kTicket, &RequestParser::openTicket, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built before the watch starts: the request's own text holds the secret.
    const std::string request = "GET /api/open/x HTTP/1.1\r\nHost: vesk.test\r\n" + c.fields + "\r\n";
    const test::FreedWatch watch(c.secret);
    {
      RequestParser parser(8192, 100);
      beast::error_code ec;
      parser.put(boost::asio::buffer(request.data(), request.size()), ec);
      ASSERT_FALSE(ec) << ec.message();
      ASSERT_TRUE(parser.is_header_done());
      const auto& kept = (parser.*c.kept)();
      ASSERT_TRUE(kept.has_value());
      EXPECT_EQ(kept->text(), c.expected);
    }
    EXPECT_EQ(watch.hits(), 0u);
  }
}

}  // namespace
}  // namespace vesk::server
