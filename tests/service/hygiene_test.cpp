// A password in the address's user info never stays behind in memory that
// the exchange frees: every copy is wiped first, on every path. The watch
// sees blocks freed through operator delete, so the secret is long enough
// that no string keeps it inside its own object.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "../support/freed_watch.hpp"
#include "../support/scripted_service.hpp"
#include "service/service.hpp"

namespace vesk {
namespace {

using test::ScriptedService;

constexpr std::string_view kPassword = "pw-Secret-0123456789";

constexpr const char* kCreated =
    "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n"
    "{\"id\":\"abc\"}";
constexpr const char* kRedirect =
    "HTTP/1.1 307 Temporary Redirect\r\nLocation: /next/api/cli\r\nContent-Length: 0\r\n\r\n";

std::string urlFor(int port) {
  return "http://user:" + std::string(kPassword) + "@127.0.0.1:" + std::to_string(port) + "/x";
}

// The upload of one small blob; returns the link or the failure text.
std::string upload(const std::string& url) {
  static const std::uint8_t kBlob[28] = {};
  const UploadInput input{
      .sealedBlob = kBlob, .limits = {.expiresIn = 60}, .url = url, .token = "", .fragment = "k1.K"};
  test::FreedWatch watch(kPassword);
  auto link = uploadSecret(input);
  std::string outcome = link ? std::string(link->text()) : link.error().message;
  // The outcome is read before the watch ends and the result is freed.
  EXPECT_EQ(watch.hits(), 0u) << "a freed block held the password; outcome: " << outcome;
  return outcome;
}

TEST(PasswordInTheAddress, IsWipedFromEveryCopyThatIsFreed) {
  {
    // The watch itself sees an unwiped copy.
    auto* copy = new std::string(urlFor(1));
    test::FreedWatch watch(kPassword);
    delete copy;
    EXPECT_EQ(watch.hits(), 1u);
  }
  {
    const ScriptedService service([](int) { return kCreated; });
    const std::string url = urlFor(service.port());
    EXPECT_EQ(upload(url), "http://127.0.0.1:" + std::to_string(service.port()) + "/x/s/abc#k1.K");
  }
  {
    // Redirected once: the target, with the user info, replaces the address.
    const ScriptedService service([](int n) { return n == 1 ? kRedirect : kCreated; });
    const std::string url = urlFor(service.port());
    EXPECT_EQ(upload(url), "http://127.0.0.1:" + std::to_string(service.port()) + "/x/s/abc#k1.K");
    EXPECT_EQ(service.requests(), 2);
  }
  {
    // Redirected until the limit ends the exchange with a failure.
    const ScriptedService service([](int) { return kRedirect; });
    const std::string url = urlFor(service.port());
    EXPECT_EQ(upload(url), "Post \"http://user:***@127.0.0.1:" + std::to_string(service.port()) +
                               "/next/api/cli\": stopped after 10 redirects");
  }
  {
    // Nothing listens: the transport failure.
    int port = 0;
    {
      const ScriptedService closed([](int) { return kCreated; });
      port = closed.port();
    }
    const std::string outcome = upload(urlFor(port));
    EXPECT_TRUE(outcome.starts_with("Post \"http://user:***@127.0.0.1:")) << outcome;
  }
}

}  // namespace
}  // namespace vesk
