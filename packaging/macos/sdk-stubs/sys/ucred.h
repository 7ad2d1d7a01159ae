// sys/ucred.h, macOS SDK: the xucred record that getsockopt(2) fills for
// LOCAL_PEERCRED (unix(4)); NGROUPS is 16 on macOS.
#pragma once
#include <sys/types.h>

#define XUCRED_VERSION 0

struct xucred {
  u_int cr_version;
  uid_t cr_uid;
  short cr_ngroups;
  gid_t cr_groups[16];
};
