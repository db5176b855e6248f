// A reader on a poor link, for the end-to-end tests: it asks for one open
// with a small receive buffer and takes the answer at a steady rate, as a
// phone on a weak signal would, then prints what came.
//
//   slow_reader PORT PATH RECEIVE_BUFFER_BYTES BYTES_PER_SECOND
//
// Prints "status STATUS length LENGTH body BYTES end HOW", HOW being
// "closed" (the server ended the stream in order), "reset" or "error".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: slow_reader PORT PATH RECEIVE_BUFFER_BYTES BYTES_PER_SECOND\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  const std::string path = argv[2];
  const int receiveBuffer = static_cast<int>(std::strtol(argv[3], nullptr, 10));
  const double rate = std::strtod(argv[4], nullptr);

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Before connecting: the window the server is offered is set by then.
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  const std::string request =
      "POST " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
    std::perror("send");
    return 1;
  }

  // Reads a little at a time, never ahead of the rate since the start.
  const auto start = std::chrono::steady_clock::now();
  std::string received;
  std::vector<char> buffer(4096);
  const char* end = "closed";
  for (;;) {
    const double allowed =
        rate * std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (static_cast<double>(received.size()) >= allowed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      end = errno == ECONNRESET ? "reset" : "error";
      break;
    }
    received.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);

  const std::size_t headEnd = received.find("\r\n\r\n");
  const std::string head = received.substr(0, headEnd);
  const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
  long long length = -1;
  if (const std::size_t at = head.find("\r\nContent-Length: "); at != std::string::npos) {
    length = std::atoll(head.c_str() + at + 18);
  }
  const std::size_t body = headEnd == std::string::npos ? 0 : received.size() - headEnd - 4;
  std::printf("status %d length %lld body %zu end %s\n", status, length, body, end);
  return 0;
}
