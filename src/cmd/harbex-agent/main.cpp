// The entry of harbex-agent: the shell repair pre-dispatch, the command word, the shared flag
// set, then one handler of the command table.
#include <unistd.h>

#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/harbex-agent/dispatch.hpp"
#include "cmd/harbex-agent/windows_explorer_shell_repair_cli.hpp"
#include "sys/flags.hpp"

namespace {

int fail(const harbex::sys::Error& error) {
  harbex::cmd::WriteStderr(error.Message() + "\n");
  return 1;
}

harbex::sys::Result<size_t> readStdin(char* buf, size_t n) {
  for (;;) {
    ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR)
      return harbex::sys::Fail(harbex::sys::Error::FromErrno("read", "/dev/stdin", errno));
  }
}

int runCommand(int argc, char** argv) {
  using namespace harbex;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  std::string repair_output;
  auto repair = cmd::runWindowsExplorerShellRepairCommand(args, readStdin, repair_output);
  if (!repair) return fail(repair.error());
  if (*repair) {
    cmd::WriteStdout(repair_output);
    return 0;
  }

  auto parsed = cmd::parseCommand(args);
  if (!parsed) {
    cmd::WriteStderr(parsed.error().Message() + "\n");
    return 2;
  }

  sys::FlagSet set(std::string(parsed->command->name));
  cmd::Flags flags;
  cmd::DefineFlags(set, flags);
  sys::FlagError flag_error;
  if (!set.Parse(parsed->rest, flag_error)) {
    if (flag_error.help) {
      cmd::WriteStderr(set.Usage());
      return 0;
    }
    cmd::WriteStderr(flag_error.message + "\n" + set.Usage());
    return 2;
  }
  if (!flags.Config.empty()) {
    return fail(sys::Error("--config is supported only by the Windows native host"));
  }

  auto status = cmd::RunCommand(*parsed->command, flags);
  if (!status) return fail(status.error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Errors are values everywhere, but the standard containers report an exhausted heap by
  // throwing. A command that cannot allocate fails like any other, with status 1, after the
  // unwinding has released what it held (a runtime child is killed by its owner), instead of
  // aborting. The text is written without allocating.
  try {
    return runCommand(argc, argv);
  } catch (const std::bad_alloc&) {
    static constexpr char kText[] = "out of memory\n";
    (void)!::write(STDERR_FILENO, kText, sizeof kText - 1);
    return 1;
  }
}
