// Runs the Google CN responder as a program of its own for bench/gcn.sh:
//   google_cn_bench_main REWRITE_PORT DNS_IN_PORT
// Prints "ready" once the responder answers and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "clients/core/qlclient/google_cn.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s REWRITE_PORT DNS_IN_PORT\n", argv[0]);
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the responder's thread exists, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ql::Status st = ql::qlclient::StartGoogleCnRewrite(std::atoi(argv[1]), std::atoi(argv[2]));
  if (!st.ok()) {
    std::fprintf(stderr, "%s\n", st.message().c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  ql::qlclient::StopGoogleCnRewrite();
  return 0;
}
