// Many datagrams in or out of one UDP socket at a time: on Linux one system
// call moves a whole batch (recvmmsg, sendmmsg); elsewhere a loop of single
// calls does the same. Used on the Google CN responder's listener, where
// the calls per query, not the work per query, set the rate.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace ql::qlclient {

// At most this many datagrams per call.
inline constexpr int kUdpBatchMax = 64;

struct UdpDatagram {
  char* data = nullptr;
  // Receiving: the room at `data` on the way in, the bytes read on the way
  // out (a longer datagram is cut to the room). Sending: the bytes to send.
  size_t size = 0;
  sockaddr_in peer{};  // where it came from, or where it goes
};

// Reads up to `n` (at most kUdpBatchMax) datagrams already queued on the
// socket `fd` without waiting. Returns how many were read, 0 when none was
// queued, or -errno when the read failed before any was.
int receiveDatagrams(int fd, UdpDatagram* d, int n);

// Sends `n` (at most kUdpBatchMax) datagrams from the socket `fd`, each to
// its peer, without waiting; one that cannot leave at once is dropped, as a
// lost datagram would be, and the rest still go.
void sendDatagrams(int fd, const UdpDatagram* d, int n);

}  // namespace ql::qlclient
