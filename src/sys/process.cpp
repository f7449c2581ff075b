#include "sys/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "sys/fd.hpp"
#include "sys/fs.hpp"
#include "sys/sigpipe_internal.hpp"
#include "sys/text.hpp"

extern char** environ;

namespace harbex::sys::process {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// exec.LookPath over the agent's own PATH: names with a slash are used as given.
Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string env_path = Getenv("PATH");
  std::string_view path_list = env_path;
  while (true) {
    size_t colon = path_list.find(':');
    std::string_view dir = path_list.substr(0, colon);
    if (dir.empty()) dir = ".";
    std::string candidate = fmt::format("{}/{}", dir, name);
    if (isExecutableFile(candidate)) {
      // A program found through a relative PATH entry would run whatever sits in the
      // current directory; refuse it as Go does.
      if (dir[0] != '/') {
        return Failf("exec: {}: cannot run executable found relative to current directory",
                     Quote(name));
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    path_list.remove_prefix(colon + 1);
  }
  return Failf("exec: {}: executable file not found in $PATH", Quote(name));
}

std::vector<char*> cStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const std::string& item : items) out.push_back(const_cast<char*>(item.c_str()));
  out.push_back(nullptr);
  return out;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGQUIT:
      return "quit";
    case SIGILL:
      return "illegal instruction";
    case SIGTRAP:
      return "trace/breakpoint trap";
    case SIGABRT:
      return "aborted";
    case SIGBUS:
      return "bus error";
    case SIGFPE:
      return "floating point exception";
    case SIGKILL:
      return "killed";
    case SIGUSR1:
      return "user defined signal 1";
    case SIGSEGV:
      return "segmentation fault";
    case SIGUSR2:
      return "user defined signal 2";
    case SIGPIPE:
      return "broken pipe";
    case SIGALRM:
      return "alarm clock";
    case SIGTERM:
      return "terminated";
    default:
      return nullptr;
  }
}

struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Result<pid_t> spawnPid(const SpawnOptions& options) {
  if (options.argv.empty()) return Failf("exec: no command");
  std::string program = HX_TRY(lookPath(options.argv[0]));
  if (!options.cwd.empty()) {
    auto dir = fs::Stat(options.cwd);
    if (!dir) return Fail(Error::FromErrno("chdir", options.cwd, dir.error().Code()));
    if (!dir->IsDir()) return Fail(Error::FromErrno("chdir", options.cwd, ENOTDIR));
  }

  // A source below 3 that is not already in place could be overwritten by an earlier dup2
  // (stdout and stderr swapped, say): move such sources out of the way first.
  const int sources[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
  UniqueFd moved[3];
  int from[3];
  for (int target = 0; target < 3; ++target) {
    from[target] = sources[target];
    if (from[target] >= 0 && from[target] < 3 && from[target] != target) {
      moved[target].reset(::fcntl(from[target], F_DUPFD_CLOEXEC, 3));
      if (!moved[target]) return Fail(Error::FromErrno("fork/exec", program, errno));
      from[target] = moved[target].get();
    }
  }

  SpawnAttr spawn;
  for (int target = 0; target < 3; ++target) {
    if (from[target] < 0) {
      posix_spawn_file_actions_addopen(&spawn.actions, target, "/dev/null",
                                       target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      // dup2 onto itself clears close-on-exec in glibc, so a descriptor already in place
      // is inherited as well.
      posix_spawn_file_actions_adddup2(&spawn.actions, from[target], target);
    }
  }
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&spawn.actions, options.cwd.c_str());
  }

  // Dispositions the agent set up for itself (ignored SIGPIPE, a blocked SIGTERM) must not
  // leak into programs that expect the defaults.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&spawn.attr, 0);
  }
  posix_spawnattr_setflags(&spawn.attr, flags);

  std::vector<char*> argv = cStrings(options.argv);
  std::vector<char*> envp = cStrings(options.env);
  pid_t pid = 0;
  int rc =
      ::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attr, argv.data(), envp.data());
  if (rc != 0) return Fail(Error::FromErrno("fork/exec", program, rc));
  return pid;
}

}  // namespace

std::string ExitStatus::Text() const {
  std::string text;
  if (exited) {
    text = fmt::format("exit status {}", code);
  } else if (const char* name = signalName(signal)) {
    text = fmt::format("signal: {}", name);
  } else {
    text = fmt::format("signal: signal {}", signal);
  }
  if (core_dumped) text += " (core dumped)";
  return text;
}

ExitStatus FromWaitStatus(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.exited = true;
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    result.core_dumped = WCOREDUMP(status);
  }
  return result;
}

Status Kill(pid_t pid, int sig, bool group) {
  if (pid <= 0) return Fail(Error(ErrnoText(EINVAL), EINVAL));
  if (::kill(group ? -pid : pid, sig) != 0) return Fail(Error(ErrnoText(errno), errno));
  return Ok();
}

// ---- the owner ------------------------------------------------------------------------------

namespace {

std::atomic<bool> g_pidfd_disabled{false};

UniqueFd openPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  if (!g_pidfd_disabled.load())
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  (void)pid;
  return UniqueFd();
}

Error waitError(int err) { return Error(fmt::format("wait: {}", ErrnoText(err)), err); }

using SteadyClock = std::chrono::steady_clock;

// poll's timeout for a deadline: -1 without one, never negative with one.
int pollTimeout(const std::optional<SteadyClock::time_point>& deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
}

}  // namespace

void testing::DisablePidFd(bool disabled) { g_pidfd_disabled.store(disabled); }

// Stands in for the pidfd where the kernel has none: one thread blocks in waitid without
// reaping (so the pid stays reserved for the owner) and raises `ready` once the child exited.
// When the owner gives up on the child before that, the thread reaps it itself.
struct Child::Watcher {
  std::mutex mu;
  bool exited = false;
  bool abandoned = false;
  UniqueFd ready;
  std::thread thread;

  static void watch(std::shared_ptr<Watcher> self, pid_t pid) {
    // SIGINT and SIGTERM are the main thread's to handle (SignalWatch).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard lock(self->mu);
    self->exited = true;
    if (self->abandoned) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return;
    }
    uint64_t one = 1;
    while (::write(self->ready.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
};

Result<Child> Start(const SpawnOptions& options) {
  pid_t pid = HX_TRY(spawnPid(options));
  Child child;
  child.pid_ = pid;
  child.leads_group_ = options.new_process_group;
  child.pidfd_ = openPidFd(pid);
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      leads_group_(std::exchange(other.leads_group_, false)),
      pidfd_(std::move(other.pidfd_)),
      watcher_(std::move(other.watcher_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) (void)Terminate(kReapGrace);
    pid_ = std::exchange(other.pid_, 0);
    leads_group_ = std::exchange(other.leads_group_, false);
    pidfd_ = std::move(other.pidfd_);
    watcher_ = std::move(other.watcher_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) (void)Terminate(kReapGrace);
}

int Child::ExitFd() {
  if (pid_ <= 0) return -1;
  if (pidfd_) return pidfd_.get();
  if (!watcher_) {
    auto watcher = std::make_shared<Watcher>();
    watcher->ready.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!watcher->ready) return -1;
    try {
      watcher->thread = std::thread(Watcher::watch, watcher, pid_);
    } catch (const std::system_error& e) {
      errno = e.code().value();
      return -1;
    }
    watcher_ = std::move(watcher);
  }
  return watcher_->ready.get();
}

Status Child::Signal(int sig) const {
  if (pid_ <= 0) return Fail(Error(ErrnoText(ESRCH), ESRCH));
  return Kill(pid_, sig);
}

void Child::killAll() const {
  // The group first: the leader, still unreaped, keeps its id from going to anyone else.
  if (leads_group_) (void)Kill(pid_, SIGKILL, true);
  (void)Kill(pid_, SIGKILL);
}

void Child::release() {
  pid_ = 0;
  leads_group_ = false;
  pidfd_.reset();
  watcher_.reset();
}

Result<ExitStatus> Child::reap() {
  // What the child left in its group goes while the zombie leader still reserves the group id.
  if (leads_group_) (void)Kill(pid_, SIGKILL, true);
  if (watcher_ && watcher_->thread.joinable()) watcher_->thread.join();
  int status = 0;
  pid_t rc;
  while ((rc = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  int err = errno;
  release();
  if (rc < 0) return Fail(waitError(err));
  return FromWaitStatus(status);
}

void Child::abandon() {
  if (pid_ <= 0) return;  // waitpid(0) would reap any child of the group
  if (watcher_) {
    std::unique_lock lock(watcher_->mu);
    if (!watcher_->exited) {
      watcher_->abandoned = true;
      lock.unlock();
      watcher_->thread.detach();
      release();
      return;
    }
  }
  // Gone after all: reap it now rather than leave a zombie. Otherwise it stays one until the
  // agent ends, which is all that can be done for a process that outlives SIGKILL.
  if (watcher_ && watcher_->thread.joinable()) watcher_->thread.join();
  (void)::waitpid(pid_, nullptr, WNOHANG);
  release();
}

bool Child::exitedNow() const {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

Result<std::optional<ExitStatus>> Child::Wait(const CancelToken& cancel,
                                              std::optional<std::chrono::nanoseconds> timeout) {
  if (pid_ <= 0) return Fail(waitError(ECHILD));
  int exit_fd = ExitFd();
  if (exit_fd < 0) {
    int err = errno;
    if (timeout || cancel.Fd() >= 0) return Fail(waitError(err));
    // Nothing to poll, but nothing to wait for besides the exit either: block until it comes.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
      if (errno != EINTR) return Fail(waitError(errno));
    }
    return std::optional<ExitStatus>(HX_TRY(reap()));
  }
  std::optional<SteadyClock::time_point> deadline;
  if (timeout) deadline = SteadyClock::now() + *timeout;
  for (;;) {
    struct pollfd fds[2] = {{exit_fd, POLLIN, 0}, {cancel.Fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, pollTimeout(deadline));
    if (rc < 0 && errno != EINTR) return Fail(waitError(errno));
    // An exit that is already there wins over a cancellation that came with it.
    if (rc > 0 && fds[0].revents != 0) return std::optional<ExitStatus>(HX_TRY(reap()));
    bool giving_up = cancel.Cancelled() || (deadline && SteadyClock::now() >= *deadline);
    if (!giving_up) continue;
    // The stand-in thread raises its flag some time after the exit; ask the kernel itself, so
    // an exit that came first wins with or without a pidfd.
    if (exitedNow()) return std::optional<ExitStatus>(HX_TRY(reap()));
    return std::optional<ExitStatus>();
  }
}

Result<std::optional<ExitStatus>> Child::Terminate(std::optional<std::chrono::nanoseconds> grace) {
  if (pid_ <= 0) return std::optional<ExitStatus>();
  killAll();
  auto ended = Wait(CancelToken::Never(), grace);
  if (!ended || !*ended) abandon();
  return ended;
}

// ---- run to completion ---------------------------------------------------------------------

namespace {

class OutputSink {
 public:
  // `stop_when_full`: once output was dropped, nothing more is read (the run is about to end).
  OutputSink(size_t max, bool stop_when_full) : max_(max), stop_when_full_(stop_when_full) {}
  // Reads what is there (at most `budget` bytes); returns false at end of input or on a read
  // error.
  bool Drain(int fd, size_t budget = SIZE_MAX) {
    char buffer[65536];
    while (budget > 0 && !(truncated_ && stop_when_full_)) {
      ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, budget));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      if (n <= 0) return false;
      size_t room = max_ - std::min(max_, output_.size());
      size_t keep = std::min(room, static_cast<size_t>(n));
      output_.append(buffer, keep);
      if (keep < static_cast<size_t>(n)) truncated_ = true;
      budget -= static_cast<size_t>(n);
    }
    return true;
  }
  std::string output_;
  bool truncated_ = false;

 private:
  size_t max_;
  bool stop_when_full_;
};

// A pipe whose parent end does not block: the read end for output, the write end for input.
struct RunPipe {
  UniqueFd read_end, write_end;
};

Result<RunPipe> runPipe(bool parent_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", "", errno));
  RunPipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  ::fcntl(parent_reads ? fds[0] : fds[1], F_SETFL, O_NONBLOCK);
  return pipe;
}

// Feeds `input` into the child's standard input as far as the pipe takes it now; false once
// all of it is written or the child stopped reading (the pipe is then to be closed).
bool feedInput(int fd, std::string_view input, size_t& written) {
  while (written < input.size()) {
    ssize_t n = ::write(fd, input.data() + written, input.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;  // EPIPE: nobody reads any more
    written += static_cast<size_t>(n);
  }
  return false;
}

// Everything the child wrote before it ended is in the pipe now; take only that, without
// waiting for descendants that may hold the pipe open or keep writing.
void drainPending(OutputSink& sink, const UniqueFd& fd, bool open) {
  int pending = 0;
  if (open && ::ioctl(fd.get(), FIONREAD, &pending) == 0 && pending > 0) {
    sink.Drain(fd.get(), static_cast<size_t>(pending));
  }
}

}  // namespace

Result<RunResult> Run(const RunOptions& options) {
  if (options.cancel.Cancelled()) return Fail(CancelToken::CanceledError());
  const bool split = options.max_error_output.has_value();
  RunPipe out = HX_TRY(runPipe(true));
  RunPipe err, in;
  if (split) err = HX_TRY(runPipe(true));
  if (options.input) in = HX_TRY(runPipe(false));
  // A child that exits without reading its input makes the next write fail with EPIPE, not kill
  // the agent.
  std::optional<detail::SigpipeBlock> no_sigpipe;
  if (options.input) no_sigpipe.emplace();

  SpawnOptions spawn = options.spawn;
  if (options.input) {
    spawn.stdin_fd = in.read_end.get();
  } else if (spawn.stdin_fd == 0) {
    spawn.stdin_fd = -1;  // helpers read nothing from the agent's stdin
  }
  spawn.stdout_fd = out.write_end.get();
  spawn.stderr_fd = split ? err.write_end.get() : out.write_end.get();
  Child child = HX_TRY(Start(spawn));
  out.write_end.reset();
  err.write_end.reset();
  in.read_end.reset();
  // The exit descriptor lets the loop notice the child's end even while a descendant still
  // holds the output pipe open.
  const int exit_fd = child.ExitFd();

  std::optional<SteadyClock::time_point> deadline;
  if (options.timeout) deadline = SteadyClock::now() + *options.timeout;

  RunResult result;
  OutputSink sink(options.max_output, options.stop_on_overflow);
  OutputSink error_sink(options.max_error_output.value_or(0), options.stop_on_overflow);
  bool open = true, error_open = split, exited = false;
  size_t written = 0;
  if (options.input && !feedInput(in.write_end.get(), *options.input, written))
    in.write_end.reset();
  while (!exited) {
    // Without an exit descriptor the child's end shows only as the end of its output.
    if (!open && !error_open && exit_fd < 0) break;
    struct pollfd fds[5] = {{open ? out.read_end.get() : -1, POLLIN, 0},
                            {error_open ? err.read_end.get() : -1, POLLIN, 0},
                            {in.write_end ? in.write_end.get() : -1, POLLOUT, 0},
                            {options.cancel.Fd(), POLLIN, 0},
                            {exit_fd, POLLIN, 0}};
    int rc = ::poll(fds, 5, pollTimeout(deadline));
    if (rc < 0 && errno != EINTR) break;
    if (rc > 0 && fds[0].revents != 0) open = sink.Drain(out.read_end.get());
    if (rc > 0 && fds[1].revents != 0) error_open = error_sink.Drain(err.read_end.get());
    if (rc > 0 && fds[2].revents != 0 && !feedInput(in.write_end.get(), *options.input, written)) {
      in.write_end.reset();
    }
    if (options.cancel.Cancelled()) {
      result.canceled = true;
      break;
    }
    if (options.stop_on_overflow && (sink.truncated_ || error_sink.truncated_)) {
      result.overflowed = true;
      break;
    }
    if (rc > 0 && fds[4].revents != 0) exited = true;
    if (!exited && deadline && SteadyClock::now() >= *deadline) {
      result.timed_out = true;
      break;
    }
  }
  in.write_end.reset();
  std::optional<ExitStatus> ended;
  if (result.timed_out || result.canceled || result.overflowed) {
    ended = HX_TRY(child.Terminate(std::nullopt));
  } else {
    ended = HX_TRY(child.Wait());
  }
  if (ended) result.status = *ended;
  drainPending(sink, out.read_end, open);
  if (split) drainPending(error_sink, err.read_end, error_open);
  result.output = std::move(sink.output_);
  result.truncated = sink.truncated_;
  result.error_output = std::move(error_sink.output_);
  result.error_truncated = error_sink.truncated_;
  if (options.stop_on_overflow && (result.truncated || result.error_truncated)) {
    result.overflowed = true;
  }
  return result;
}

Status RunResult::Outcome() const {
  if (status.Success() && !timed_out && !canceled && !overflowed) return Ok();
  return Fail(Error(status.Text(), timed_out ? kDeadlineExceeded : canceled ? kCanceled : 0));
}

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    out.emplace_back(*entry);
  }
  return out;
}

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

Result<std::string> ExecutableOf(pid_t pid) {
  std::string path = HX_TRY(fs::Readlink(fmt::format("/proc/{}/exe", pid)));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.ends_with(kDeleted)) {
    path.resize(path.size() - kDeleted.size());
  }
  return path;
}

Result<std::string> Executable() { return ExecutableOf(::getpid()); }

}  // namespace harbex::sys::process
