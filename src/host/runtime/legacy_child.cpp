#include "host/runtime/legacy_child.hpp"

#include <signal.h>

#include <cstdio>

#include "host/runtime/child.hpp"
#include "sys/process.hpp"
#include "sys/resident.hpp"

namespace harbex::host::runtime {
namespace {

sys::Status runResult(const sys::process::ExitStatus& status) {
  if (status.Success()) return sys::Ok();
  return sys::Fail(sys::Error(status.Text()));
}

}  // namespace

// The child's exit is a pidfd that the main thread polls together with the cancellation token,
// so a run needs no thread of its own; only a kernel without pidfd gets one, inside the owner,
// that does nothing but wait for the child.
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
  sys::process::Child child = HX_TRY(sys::process::Start(spawn));

  childSupervisor supervisor;
  if (auto assigned = supervisor.Assign(std::move(child)); !assigned) {
    return sys::Fail(sys::Error::Wrap("attach child supervision", assigned.error()));
  }

  // The agent now sits blocked for as long as the runtime lives; the code of its start-up need
  // not stay resident meanwhile.
  (void)sys::DropResidentCode();
  auto ended = supervisor.child().Wait(cancel);
  if (!ended) return sys::Fail(ended.error());
  if (*ended) return runResult(**ended);
  // Cancelled: the child first, then a bounded wait for it; the group follows in Close.
  (void)supervisor.child().Signal(SIGKILL);
  (void)supervisor.child().Wait(sys::CancelToken::Never(), kKilledChildWait);
  return sys::Ok();
}

}  // namespace harbex::host::runtime
