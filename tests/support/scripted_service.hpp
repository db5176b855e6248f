// A loopback HTTP/1.1 service for tests of the client's exchanges: it
// answers each request with the text that a script gives for the request's
// number.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

namespace vesk::test {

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

}  // namespace vesk::test
