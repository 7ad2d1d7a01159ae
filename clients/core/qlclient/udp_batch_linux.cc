#include <errno.h>
#include <sys/socket.h>

#include "clients/core/qlclient/udp_batch.h"

namespace ql::qlclient {
namespace {

void describe(const UdpDatagram& d, iovec& iov, mmsghdr& m) {
  iov.iov_base = d.data;
  iov.iov_len = d.size;
  m = mmsghdr{};
  m.msg_hdr.msg_name = const_cast<sockaddr_in*>(&d.peer);
  m.msg_hdr.msg_namelen = sizeof d.peer;
  m.msg_hdr.msg_iov = &iov;
  m.msg_hdr.msg_iovlen = 1;
}

}  // namespace

int receiveDatagrams(int fd, UdpDatagram* d, int n) {
  iovec iov[kUdpBatchMax];
  mmsghdr msgs[kUdpBatchMax];
  for (int i = 0; i < n; i++) describe(d[i], iov[i], msgs[i]);
  int got;
  do {
    got = recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
  for (int i = 0; i < got; i++) d[i].size = msgs[i].msg_len;
  return got;
}

void sendDatagrams(int fd, const UdpDatagram* d, int n) {
  iovec iov[kUdpBatchMax];
  mmsghdr msgs[kUdpBatchMax];
  for (int i = 0; i < n; i++) describe(d[i], iov[i], msgs[i]);
  // sendmmsg stops at the first datagram that fails, and reports that
  // failure only when it is the first of a call: that one is skipped.
  for (int at = 0; at < n;) {
    int sent = sendmmsg(fd, msgs + at, static_cast<unsigned>(n - at), MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    at += sent > 0 ? sent : 1;
  }
}

}  // namespace ql::qlclient
