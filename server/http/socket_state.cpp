/*
 * Reads a TCP socket's progress from the kernel and sets how its connection ends. The setters
 * ignore a failed setsockopt(), so a caller never learns of one.
 */
#include "server/http/socket_state.hpp"

#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

namespace vesk::server {

std::optional<SocketProgress> socketProgress(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
  // Kernels older than 4.1 leave the byte counters out.
  if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
  // These two calls come after TCP_INFO, so the four numbers aren't one snapshot: bytes may move
  // in between.
  int unread = 0;
  int unacked = 0;
  if (ioctl(fd, SIOCINQ, &unread) != 0 || ioctl(fd, SIOCOUTQ, &unacked) != 0) return std::nullopt;
  return SocketProgress{info.tcpi_bytes_received, info.tcpi_bytes_acked, static_cast<std::uint32_t>(unread),
                        static_cast<std::uint32_t>(unacked)};
}

void boundSendQueue(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

void dropWhenStalled(int fd, unsigned millis) {
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &millis, sizeof millis);
}

void resetOnClose(int fd, bool reset) {
  // Lingering switched on with a time of zero is what makes close() reset; switched off, it's the
  // ordinary close.
  const linger value{reset ? 1 : 0, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

}  // namespace vesk::server
