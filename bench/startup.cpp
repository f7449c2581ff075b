// Start-up cost of the agent: times `harbex-agent commands` against a plain C++ program from the
// same toolchain that prints one line. Runs alternate so that drift (frequency scaling, caches)
// hits both alike; the medians and their ratio are printed. The goal is a ratio of at most 1.3:
// a command that never talks HTTPS must not pay for loading the HTTPS stack.
//
//   bench_startup <harbex-agent> <hello> [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

// One run of argv with standard output on /dev/null; the wall time in microseconds.
double timeRun(const std::vector<const char*>& argv, int devnull) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, devnull, STDOUT_FILENO);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int err =
      posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    std::fprintf(stderr, "spawn %s: error %d\n", argv[0], err);
    std::exit(1);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s did not exit with status 0\n", argv[0]);
    std::exit(1);
  }
  return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <harbex-agent> <hello> [runs]\n", argv[0]);
    return 2;
  }
  int runs = argc > 3 ? std::atoi(argv[3]) : 200;
  if (runs < 20) runs = 20;
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<const char*> agent = {argv[1], "commands", nullptr};
  std::vector<const char*> hello = {argv[2], nullptr};
  // Warm the page cache for both before measuring.
  for (int i = 0; i < 5; ++i) {
    timeRun(agent, devnull);
    timeRun(hello, devnull);
  }
  std::vector<double> agent_us, hello_us;
  for (int i = 0; i < runs; ++i) {
    agent_us.push_back(timeRun(agent, devnull));
    hello_us.push_back(timeRun(hello, devnull));
  }
  double a = median(agent_us), h = median(hello_us);
  std::printf(
      "startup: runs=%d harbex-agent commands median=%.0fus hello median=%.0fus ratio=%.2f (goal "
      "<= 1.30)\n",
      runs, a, h, a / h);
  return 0;
}
