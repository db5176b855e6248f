// A password in the address's user info never stays behind in memory that
// the exchange frees: every copy is wiped first, on every path. The watch
// sees blocks freed through operator delete, so the secret is long enough
// that no string keeps it inside its own object.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "../support/freed_watch.hpp"
#include "service/service.hpp"

namespace vesk {
namespace {

constexpr std::string_view kPassword = "pw-Secret-0123456789";

// A loopback HTTP/1.1 service that answers each request with the text that
// `answer` gives for the request's number (from 1), on as many connections
// as the client opens, until it is destroyed. Its buffers are plain arrays,
// so nothing it holds is freed through the watched operator delete.
class ScriptedService {
 public:
  explicit ScriptedService(std::function<const char*(int)> answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    if (listener_ < 0 || ::bind(listener_, raw, length) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, raw, &length) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(address.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  ~ScriptedService() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    server_.join();
  }
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stopping_) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      while (answerOne(client)) {
      }
      ::close(client);
    }
  }

  // Reads one request, head and body, and answers it; false when the
  // connection has ended.
  bool answerOne(int client) {
    char buffer[16384];
    std::size_t used = 0;
    std::size_t headEnd = 0;
    std::size_t bodyLength = 0;
    for (;;) {
      const ssize_t n = ::read(client, buffer + used, sizeof buffer - 1 - used);
      if (n <= 0) return false;
      used += static_cast<std::size_t>(n);
      buffer[used] = '\0';
      if (headEnd == 0) {
        const char* end = std::strstr(buffer, "\r\n\r\n");
        if (end == nullptr) continue;
        headEnd = static_cast<std::size_t>(end - buffer) + 4;
        if (const char* field = strcasestr(buffer, "\r\nContent-Length:")) {
          bodyLength = std::strtoul(field + 17, nullptr, 10);
        }
      }
      if (used >= headEnd + bodyLength) break;
    }
    const char* reply = answer_(++requests_);
    return ::write(client, reply, std::strlen(reply)) > 0;
  }

  std::function<const char*(int)> answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stopping_{false};
  std::thread server_;
};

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
  std::string outcome = link ? *link : link.error().message;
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
