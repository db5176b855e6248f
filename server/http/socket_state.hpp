// What the kernel knows of a connected TCP socket that the server's I/O
// layer does not tell: how far each direction has got, what waits in its
// queues, and how it ends. Linux only; each call on a socket that is not
// (or no longer) a connected TCP socket fails quietly.
//
// Kept apart from the rest of the HTTP layer: the kernel's tcp_info and
// the C library's TCP header cannot stand in one source file.
#pragma once

#include <cstdint>
#include <optional>

namespace vesk::server {

struct SocketProgress {
  std::uint64_t received = 0;  // bytes the peer has sent us so far
  std::uint64_t acked = 0;     // bytes of ours the peer has taken so far
  std::uint32_t unread = 0;    // received bytes the server has not read yet
  std::uint32_t unacked = 0;   // bytes of ours in the send queue: not sent, or sent and not yet taken
};

// The counters of socket `fd`; nullopt when the kernel cannot give them.
std::optional<SocketProgress> socketProgress(int fd);

// Bounds the kernel's send queue of `fd` to `bytes` (the kernel keeps up
// to twice that for its own bookkeeping) and turns off its growth.
void boundSendQueue(int fd, int bytes);

// Has the kernel end the connection of `fd` once bytes it sent have gone
// unacknowledged, or waited on a closed window, for `millis`; a peer that
// stalls is dropped then even after the server has closed the socket.
void dropWhenStalled(int fd, unsigned millis);

// With `reset`, closing `fd` throws away what its send queue still holds
// and resets the connection; without, closing sends what is queued and
// then ends the connection in order.
void resetOnClose(int fd, bool reset);

}  // namespace vesk::server
