// A set of sockets watched for incoming data that is itself one descriptor,
// readable while any member is: a loop waits on it once for all of its
// sockets. A socket joins once and stays until it is removed or closed,
// instead of being armed again for every read; and the loop asks which
// members have data instead of trying a read on each that may find nothing.
// Level-triggered: a member stays reported until its data is read.
//
// Closing a socket takes it out only once no other process holds it: a
// child forked at that moment keeps it until its exec. A loop whose tags die
// with their socket removes the socket before closing it.
#pragma once

#include <cerrno>

namespace ql {

class ReadySet {
 public:
  // The set's own descriptor (close-on-exec), or -1 with errno set. The
  // caller owns it and closes it.
  static int open();
  // Adds socket `fd` with `tag`; 0, or -errno.
  static int add(int set, int fd, void* tag);
  // Takes socket `fd` out; 0, or -errno.
  static int remove(int set, int fd);
  // Has member `fd` reported when it has room to write (`write`) instead
  // of when it has data, or the other way back; 0, or -errno. A peer gone
  // shows either way.
  static int want(int set, int fd, void* tag, bool write);
  // The tags of up to `max` members with data: how many, or -errno. Waits
  // up to `waitMs` for the first (-1: for as long as it takes).
  static int ready(int set, void** tags, int max, int waitMs = 0);
};

}  // namespace ql
