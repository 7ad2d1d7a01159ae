// A set of sockets watched for incoming data that is itself one descriptor,
// readable while any member is: the Google CN responder's loop waits on it
// once for all of its upstream sockets. A socket joins once, when it is
// opened, and stays until it is closed (closing takes it out), instead of
// being armed again for every exchange; and the loop asks which members
// have data instead of trying a read on each that may find nothing.
// Level-triggered: a member stays reported until its data is read.
#pragma once

#include <cerrno>

namespace ql::qlclient {

class readySet {
 public:
  // The set's own descriptor (close-on-exec), or -1 with errno set. The
  // caller owns it and closes it.
  static int open();
  // Adds socket `fd` with `tag`; 0, or -errno.
  static int add(int set, int fd, void* tag);
  // The tags of up to `max` members with data, without waiting: how many,
  // or -errno.
  static int ready(int set, void** tags, int max);
};

}  // namespace ql::qlclient
