// A small program that the process tests start to see what a child inherits.
//   probe fds        the open descriptors, one line, blank-separated ("0 1 2")
//   probe sigs       "ignored=<n> blocked=<n>": how many of SIGINT, SIGTERM, SIGPIPE, SIGHUP
//                    are ignored and how many blocked
//   probe pgid       "<pid> <pgid>"
//   probe spew <n>   writes n bytes of 'x' to stdout and exits 0
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string mode = argv[1];
  if (mode == "fds") {
    std::string out;
    for (int fd = 0; fd < 4096; ++fd) {
      if (fcntl(fd, F_GETFD) == -1) continue;
      if (!out.empty()) out += ' ';
      out += std::to_string(fd);
    }
    std::printf("%s\n", out.c_str());
    return 0;
  }
  if (mode == "sigs") {
    const int sigs[] = {SIGINT, SIGTERM, SIGPIPE, SIGHUP};
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    int ignored = 0, nblocked = 0;
    for (int sig : sigs) {
      struct sigaction action;
      sigaction(sig, nullptr, &action);
      if (action.sa_handler == SIG_IGN) ++ignored;
      if (sigismember(&blocked, sig)) ++nblocked;
    }
    std::printf("ignored=%d blocked=%d\n", ignored, nblocked);
    return 0;
  }
  if (mode == "pgid") {
    std::printf("%d %d\n", static_cast<int>(getpid()), static_cast<int>(getpgrp()));
    return 0;
  }
  if (mode == "spew" && argc > 2) {
    long n = std::atol(argv[2]);
    std::string block(65536, 'x');
    while (n > 0) {
      long chunk = n < static_cast<long>(block.size()) ? n : static_cast<long>(block.size());
      if (write(1, block.data(), static_cast<size_t>(chunk)) != chunk) return 1;
      n -= chunk;
    }
    return 0;
  }
  return 2;
}
