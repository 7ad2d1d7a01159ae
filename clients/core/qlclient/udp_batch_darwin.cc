#include <errno.h>
#include <sys/socket.h>

#include "clients/core/qlclient/udp_batch.h"

namespace ql::qlclient {

// macOS offers no batch call in its public interface (recvmsg_x is
// private), so each datagram takes a call of its own.
int receiveDatagrams(int fd, UdpDatagram* d, int n) {
  int got = 0;
  while (got < n) {
    socklen_t len = sizeof d[got].peer;
    ssize_t r = recvfrom(fd, d[got].data, d[got].size, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&d[got].peer), &len);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      if (got > 0 || errno == EAGAIN || errno == EWOULDBLOCK) return got;
      return -errno;
    }
    d[got++].size = static_cast<size_t>(r);
  }
  return got;
}

void sendDatagrams(int fd, const UdpDatagram* d, int n) {
  for (int i = 0; i < n; i++) {
    ssize_t r;
    do {
      r = sendto(fd, d[i].data, d[i].size, MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&d[i].peer), sizeof d[i].peer);
    } while (r < 0 && errno == EINTR);
  }
}

}  // namespace ql::qlclient
