// One runtime readback collection against the stand-in runtime (tests/support/standins/
// fake_runtime.js under the real node) over a real Unix socket, with a node executable of
// realistic size (the machine's own, about 100 MB), against the time the sys layer's SHA-256
// takes for the same bytes: every file the collection proves before and after the exchange
// (unit, drop-in, control file, host, node and release entry), twice. Those hashes are work the
// proofs must do; everything else the collection does should be noise next to them. Goal: a
// ratio of at most 1.3. Prints the best of several rounds of each, measured alternately.
//
// The bench is the host process: the fakes give it the service's properties and pid 1 as its
// parent; processes, children, files, link, socket and peer are read for real. Run as root (the
// protected reads want root-owned trees).
//
//   bench_readback_collect <work directory> [rounds] [node]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/readback/collector.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/process.hpp"

namespace {

using namespace harbex;
namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr char kLease[] = "3f0c2a9e-5b7d-4e11-8a2c-9d0e1f2a3b4c";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_readback_collect: %s\n", what.c_str());
  std::exit(1);
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
  stdfs::create_directories(stdfs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

std::string readAll(const std::string& path) {
  auto bytes = sys::fs::ReadFile(path);
  if (!bytes) die(bytes.error().Message());
  return *bytes;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: bench_readback_collect <work directory> [rounds] [node]");
  const std::string work = stdfs::absolute(argv[1]).lexically_normal().string();
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string node = argc > 3 ? argv[3] : "/usr/bin/node";
  stdfs::remove_all(work);
  stdfs::create_directories(work);
  ::chmod(work.c_str(), 0755);

  // The files of a held service, as the readback channel leaves them.
  host::readback::linuxPolicyReadbackBinding b;
  b.Service = "harbex-agent.service";
  b.UnitPath = work + "/system/harbex-agent.service";
  b.DropInPath = work + "/system/harbex-agent.service.d/35-harbex-policy-readback.conf";
  b.ControlPath = work + "/preservation/hold.json";
  b.SocketPath = work + "/readback/readback.sock";
  b.CurrentLink = work + "/runtime/current";
  b.CurrentTarget = "releases/r1";
  b.ReleaseEntry = work + "/runtime/releases/r1/dist/src/agent-cli.js";
  b.EntryArg = b.CurrentLink + "/dist/src/agent-cli.js";
  b.NodePath = node;
  b.HostPath = sys::process::ExecutableOf(::getpid()).value_or("");
  b.DeviceID = "dev-bench";
  b.LeaseID = kLease;
  b.Reason = "owner_file_policy_recovery";
  b.RuntimeUID = ::geteuid();
  b.MainPID = ::getpid();

  const std::string control =
      std::string(R"({"issuedAt":"2030-01-02T03:04:05.123Z","leaseId":")") + kLease +
      R"(","reason":"owner_file_policy_recovery","schema":"harbex.native-file-policy-control.v1"})";
  const std::string drop_in =
      "[Service]\nEnvironment=\"HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=" + b.ControlPath +
      "\"\nEnvironment=\"HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=" + b.SocketPath + "\"\n";
  writeFile(b.UnitPath, "[Service]\nExecStart=" + b.HostPath + " run\n", 0644);
  writeFile(b.DropInPath, drop_in, 0600);
  writeFile(b.ControlPath, control, 0644);
  writeFile(b.ReleaseEntry, readAll(HARBEX_FAKE_RUNTIME), 0644);
  stdfs::create_directories(stdfs::path(b.SocketPath).parent_path());
  ::chmod(stdfs::path(b.SocketPath).parent_path().c_str(), 0700);
  stdfs::create_symlink(b.CurrentTarget, b.CurrentLink);
  for (const auto& entry : stdfs::recursive_directory_iterator(work)) {
    if (entry.is_directory() && !entry.is_symlink() &&
        entry.path() != stdfs::path(b.SocketPath).parent_path()) {
      ::chmod(entry.path().c_str(), 0755);
    }
  }

  const std::vector<std::string> hashed = {b.UnitPath, b.DropInPath, b.ControlPath,
                                           b.HostPath, b.NodePath,   b.ReleaseEntry};
  const auto digest = [](const std::string& path) {
    auto got = host::readback::linuxPolicyReadbackHash(path);
    if (!got) die(path + ": " + got.error().Message());
    return *got;
  };
  b.UnitSHA256 = digest(b.UnitPath);
  b.DropInSHA256 = digest(b.DropInPath);
  b.ControlSHA256 = sys::SHA256Hex(control);
  b.HostSHA256 = digest(b.HostPath);
  b.NodeSHA256 = digest(b.NodePath);
  b.ReleaseSHA256 = digest(b.ReleaseEntry);
  b.CurrentTargetSHA256 = sys::SHA256Hex(b.CurrentTarget);
  auto self = host::readback::linuxPolicyReadbackProcessFor(::getpid());
  if (!self) die(self.error().Message());
  b.MainStart = self->Start;

  // The stand-in runtime as this process's one child.
  sys::process::SpawnOptions spawn;
  spawn.argv = {node, b.EntryArg};
  spawn.env = {"PATH=/usr/bin:/bin", "KWEN_DEVICE_ID=dev-bench",
               "HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=" + b.ControlPath,
               "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=" + b.SocketPath};
  spawn.stdout_fd = -1;
  spawn.new_process_group = true;
  auto runtime = sys::process::Start(spawn);
  if (!runtime) die(runtime.error().Message());
  for (int i = 0;
       i < 1000 && !host::readback::linuxPolicyReadbackSocket(b.SocketPath, b.RuntimeUID); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  host::readback::linuxPolicyReadbackOps ops = host::readback::defaultLinuxPolicyReadbackOps();
  const host::systemd::UnitProperties props = {
      {"LoadState", "loaded"},
      {"ActiveState", "active"},
      {"MainPID", std::to_string(b.MainPID)},
      {"FragmentPath", b.UnitPath},
      {"Environment", "HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=" + b.ControlPath +
                          " HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=" + b.SocketPath}};
  ops.serviceState = [&](const std::string&) {
    return sys::Result<host::systemd::UnitProperties>(props);
  };
  ops.processFor = [&](long long pid) {
    auto identity = host::readback::linuxPolicyReadbackProcessFor(pid);
    if (identity && pid == b.MainPID) identity->PPID = 1;  // as systemd's main process
    return identity;
  };

  Clock::duration best_collect = Clock::duration::max();
  Clock::duration best_hash = Clock::duration::max();
  uint64_t bytes = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto start = Clock::now();
    auto observation =
        host::readback::collectLinuxPolicyReadbackWithOps(sys::fs::PlanDirectories(), ops, b);
    const auto took = Clock::now() - start;
    if (!observation) die("collection: " + observation.error().Message());
    best_collect = std::min(best_collect, took);

    const auto hash_start = Clock::now();
    bytes = 0;
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string& path : hashed) {
        auto digest = sys::FileSHA256Hex(path);
        if (!digest) die(digest.error().Message());
        bytes += stdfs::file_size(path);
      }
    }
    best_hash = std::min(best_hash, Clock::now() - hash_start);
  }
  std::printf(
      "readback collection %.1f ms, SHA-256 of the same %.1f MiB %.1f ms, ratio %.2f (goal <= "
      "1.3)\n",
      seconds(best_collect) * 1e3, static_cast<double>(bytes) / (1 << 20), seconds(best_hash) * 1e3,
      seconds(best_collect) / seconds(best_hash));
  *runtime = sys::process::Child();  // the stand-in and its group are killed and reaped
  stdfs::remove_all(work);
  return 0;
}
