// Start-up cost of the agent: times `harbex-agent commands` against a plain C++ program from the
// same toolchain that prints one line. Runs alternate so that drift (frequency scaling, caches)
// hits both alike; the medians of wall time and of the processes' CPU time (user + system, less
// disturbed by other load on the machine) and their ratios are printed. The goal is a wall ratio
// of at most 1.3: a command that never talks HTTPS must not pay for loading the HTTPS stack.
//
// Both programs are timed as copies written whole into a fresh directory. Start-up maps the
// file's pages from the page cache, and a file the linker has just written sits there in the
// small pieces it was written in, which costs the agent (the larger file) several percent more
// to map than the same bytes written whole, as an installer writes them or as they are read back
// from disk. Timing the linker's output would measure how ld writes files.
//
//   bench_startup <harbex-agent> <hello> [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

[[noreturn]] void die(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

// Copies `from` into `dir` in writes of 1 MiB, executable; returns the copy's path.
std::string copyWhole(const std::string& from, const std::string& dir) {
  const std::string to = dir + from.substr(from.find_last_of('/') + 1);
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die("open " + from);
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
  if (out < 0) die("create " + to);
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = read(in, buf.data(), buf.size());
    if (n < 0) die("read " + from);
    if (n == 0) break;
    if (write(out, buf.data(), static_cast<size_t>(n)) != n) die("write " + to);
  }
  close(in);
  if (close(out) != 0) die("close " + to);
  return to;
}

struct Sample {
  double wall_us;
  double cpu_us;
};

// One run of argv with standard output on /dev/null: its wall time and its own CPU time.
Sample timeRun(const std::vector<const char*>& argv, int devnull) {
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
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
  }
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s did not exit with status 0\n", argv[0]);
    std::exit(1);
  }
  auto us = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  return {std::chrono::duration<double, std::micro>(end - start).count(),
          us(usage.ru_utime) + us(usage.ru_stime)};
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
  // The copies go next to this program, on the build's file system, not into a tmpfs.
  const std::string self = argv[0];
  std::string dir = self.substr(0, self.find_last_of('/') + 1) + "startup-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) die("mkdtemp " + dir);
  dir += '/';
  const std::string agent_copy = copyWhole(argv[1], dir);
  const std::string hello_copy = copyWhole(argv[2], dir);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::vector<const char*> agent = {agent_copy.c_str(), "commands", nullptr};
  std::vector<const char*> hello = {hello_copy.c_str(), nullptr};
  // Warm the page cache for both before measuring.
  for (int i = 0; i < 5; ++i) {
    timeRun(agent, devnull);
    timeRun(hello, devnull);
  }
  std::vector<double> agent_wall, hello_wall, agent_cpu, hello_cpu;
  for (int i = 0; i < runs; ++i) {
    Sample a = timeRun(agent, devnull);
    Sample h = timeRun(hello, devnull);
    agent_wall.push_back(a.wall_us);
    agent_cpu.push_back(a.cpu_us);
    hello_wall.push_back(h.wall_us);
    hello_cpu.push_back(h.cpu_us);
  }
  unlink(agent_copy.c_str());
  unlink(hello_copy.c_str());
  rmdir(dir.c_str());
  const double aw = median(agent_wall), hw = median(hello_wall);
  const double ac = median(agent_cpu), hc = median(hello_cpu);
  std::printf(
      "startup: runs=%d harbex-agent commands median=%.0fus hello median=%.0fus ratio=%.2f (goal "
      "<= 1.30); cpu %.0fus / %.0fus ratio=%.2f\n",
      runs, aw, hw, aw / hw, ac, hc, ac / hc);
  return 0;
}
