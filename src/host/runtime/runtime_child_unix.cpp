#include "host/runtime/runtime_child_unix.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "host/runtime/child_unix.hpp"
#include "sys/fd.hpp"
#include "sys/process.hpp"
#include "sys/resident.hpp"

namespace harbex::host {
namespace {

// The waiter's channel: room for one result, and a descriptor that polls readable once the
// result is there. Shared with the waiter thread, which may outlive the run when the child does
// not die within the grace period after cancellation.
struct ChildExit {
  std::mutex mu;
  std::optional<sys::Result<sys::process::ExitStatus>> result;
  sys::UniqueFd ready;
};

void waitForChild(std::shared_ptr<ChildExit> exit, pid_t pid) {
  // Signals for the agent are handled by the main thread's watch; keep them off this thread so
  // its waitpid is never the one interrupted.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto result = sys::process::Wait(pid);
  {
    std::lock_guard lock(exit->mu);
    exit->result = std::move(result);
  }
  uint64_t one = 1;
  while (::write(exit->ready.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Blocks until the child's result is ready, `cancel` fires, or `timeout_ms` passes (-1: no
// limit). True when the result is ready.
bool awaitExit(const ChildExit& exit, const sys::CancelToken* cancel, int timeout_ms) {
  pollfd fds[2] = {{exit.ready.get(), POLLIN, 0}, {cancel ? cancel->Fd() : -1, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0 && errno == EINTR) {
      if (cancel != nullptr && cancel->Cancelled()) return false;
      continue;
    }
    return rc > 0 && (fds[0].revents & POLLIN) != 0;
  }
}

sys::Status runResult(const sys::Result<sys::process::ExitStatus>& result) {
  if (!result) return sys::Fail(result.error());
  if (result->Success()) return sys::Ok();
  return sys::Fail(sys::Error(result->Text()));
}

}  // namespace

sys::Status runDirectLegacyRuntime(const sys::CancelToken& cancel, const std::string& node,
                                   const std::string& entry, const std::string& cwd,
                                   const std::vector<std::string>& env) {
  // A run cancelled before it began (a signal during reconcile) starts nothing.
  if (cancel.Cancelled()) return sys::Ok();
  // The child writes to the same streams: what the agent printed must come first.
  std::fflush(stdout);
  std::fflush(stderr);
  sys::process::SpawnOptions spawn;
  spawn.argv = {node, entry};
  spawn.env = env;
  spawn.cwd = cwd;
  spawn.new_process_group = true;
  pid_t pid = HX_TRY(sys::process::Spawn(spawn));

  childSupervisor supervisor;
  if (auto assigned = supervisor.Assign(pid); !assigned) {
    (void)sys::process::Kill(pid, SIGKILL);
    (void)sys::process::Wait(pid);
    return sys::Fail(sys::Error::Wrap("attach child supervision", assigned.error()));
  }

  auto exit = std::make_shared<ChildExit>();
  exit->ready.reset(::eventfd(0, EFD_CLOEXEC));
  if (!exit->ready) {
    int err = errno;
    (void)sys::process::Kill(pid, SIGKILL);
    (void)sys::process::Wait(pid);
    return sys::Fail(sys::Error::FromErrno("eventfd", "", err));
  }
  std::thread waiter(waitForChild, exit, pid);

  // The agent now sits blocked for as long as the runtime lives; the code of its start-up need
  // not stay resident meanwhile.
  (void)sys::DropResidentCode();
  if (awaitExit(*exit, &cancel, -1)) {
    waiter.join();
    std::lock_guard lock(exit->mu);
    return runResult(*exit->result);
  }
  (void)sys::process::Kill(pid, SIGKILL);
  if (awaitExit(*exit, nullptr, static_cast<int>(kKilledChildWait.count() * 1000))) {
    waiter.join();
  } else {
    waiter.detach();
  }
  return sys::Ok();
}

}  // namespace harbex::host
