#include "transport/exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>

namespace vesk {
namespace {

TEST(RedirectTarget, ResolvesAgainstTheCurrentAddress) {
  struct Case {
    const char* current;
    const char* location;
    const char* target;
  };
  const Case cases[] = {
      {"http://h:8080/a/api/cli", "/x/api/cli", "http://h:8080/x/api/cli"},
      {"http://h/a/api/cli", "next", "http://h/a/api/next"},
      {"http://h/a/api/cli", "../b", "http://h/a/b"},
      {"http://h/a/api/cli", "?q=1", "http://h/a/api/cli?q=1"},
      {"http://h/a/api/cli", "//other:81/p", "http://other:81/p"},
      {"http://h/a/api/cli", "https://sub.h/p?x#f", "https://sub.h/p?x#f"},
      {"https://h/a", "HTTP://H2/p", "http://H2/p"},
      {"http://u:p@h/a", "/b", "http://u:p@h/b"},
      {"http://h/a", "http://v:q@g/b", "http://v:q@g/b"},
      // Resolution alone never refuses a scheme; sending does.
      {"http://h/a", "ftp://g/b", "ftp://g/b"},
      {"http://h/a", "/with space", "http://h/with%20space"},
  };
  for (const Case& c : cases) {
    const auto target = redirectTarget(c.current, c.location);
    ASSERT_TRUE(target.has_value()) << c.location << ": " << target.error().message;
    EXPECT_EQ(target->text(), c.target) << c.location;
  }
}

TEST(RedirectTarget, RefusesMalformedLocations) {
  const char* cases[] = {"http://[::1/x", "http://h:99999/", "http://h/\x01"};
  for (const char* location : cases) {
    EXPECT_FALSE(redirectTarget("http://h/a", location).has_value()) << location;
  }
}

TEST(StatusText, FromTheStatusLine) {
  struct Case {
    const char* line;
    const char* text;
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK", "200 OK"},
      {"HTTP/1.1 404 Not Found", "404 Not Found"},
      {"HTTP/1.1 418 Short And Stout", "418 Short And Stout"},
      {"HTTP/1.1 200 Fine By Me", "200 Fine By Me"},
      {"HTTP/1.0 500", "500"},
      {"HTTP/1.1   503  Busy ", "503  Busy "},
      {"HTTP/1.1 299 \xc3\xa9t\xc3\xa9", "299 \xc3\xa9t\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(statusTextOfLine(c.line), c.text) << c.line;
}

TEST(StatusText, FromTheCodeAlone) {
  struct Case {
    long code;
    const char* text;
  };
  const Case cases[] = {
      {200, "200 OK"},      {201, "201 Created"},   {404, "404 Not Found"},
      {418, "418 "},        {299, "299 "},          {500, "500 Internal Server Error"},
      {308, "308 Permanent Redirect"},              {599, "599 "},
  };
  for (const Case& c : cases) EXPECT_EQ(statusTextOfCode(c.code), c.text) << c.code;
}

// A body of any claimed size that is never read: each case is refused
// before a byte is sent.
class ClaimedBody final : public HttpBody {
 public:
  explicit ClaimedBody(std::size_t size) : size_(size) {}
  std::size_t size() const override { return size_; }
  std::size_t read(std::size_t, std::span<char>) const override { return 0; }

 private:
  std::size_t size_;
};

// Nothing listens on port 1: a request that went out would fail to connect
// instead.
TEST(PostRequest, ARefusedOptionIsNamedAndNothingIsSent) {
  const std::string address = "http://127.0.0.1:1/api/cli";
  // libcurl takes no text longer than 8,000,000 bytes.
  const std::string overlong = address + "/" + std::string(8'000'000, 'a');
  const ClaimedBody small(10);
  // 2^63 bytes: past the signed count that libcurl keeps for a body.
  const ClaimedBody huge(std::size_t{1} << 63);
  struct Case {
    const char* name;
    const std::string& address;
    const HttpBody& body;
    const char* option;
  };
  const Case cases[] = {
      {"overlong address", overlong, small, "CURLOPT_URL"},
      {"body larger than libcurl counts", address, huge, "CURLOPT_POSTFIELDSIZE_LARGE"},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.address = c.address;
    request.body = &c.body;
    request.answerLimit = 1024;
    const auto answer = sendRequest(request);
    ASSERT_FALSE(answer) << c.name;
    const std::string expected = "Post \"" + c.address + "\": libcurl refused " + c.option +
                                 ": A libcurl function was given a bad argument";
    const std::string& message = answer.error().message;
    // Only the end is shown: the overlong address would fill the screen.
    const std::size_t shown = std::min<std::size_t>(message.size(), 100);
    EXPECT_TRUE(message == expected) << c.name << ": ..." << message.substr(message.size() - shown);
  }
}

}  // namespace
}  // namespace vesk
