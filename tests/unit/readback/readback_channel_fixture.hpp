// The readback channel's world for unit tests: the unit, its drop-in directory, the control and
// journal directories and the runtime's socket directory under a directory of the test's own,
// and a small systemd of the test's own behind the activation operations. That systemd keeps its
// state (the environment loaded at the last reload, the main process, the counts of reloads and
// restarts) in memory shared with forked children, so a child killed in the middle of a
// teardown leaves exactly what the next run finds.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/readback/activation.hpp"
#include "host/readback/files.hpp"
#include "host/readback/teardown.hpp"
#include "support/temp_env_fixture.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/path.hpp"
#include "sys/text.hpp"

namespace harbex::testing {

namespace readback_fixture {
inline std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
}  // namespace readback_fixture

// What the stand-in systemd holds; plain data, so it can live in shared memory.
struct FakeSystemd {
  char unit_path[512];
  char dropin_path[512];
  char env[4096];  // the Environment property: the unit's own entries and the loaded drop-in's
  bool active;
  long long main_pid;
  long long next_pid;
  long long runtime_uid;
  int reloads;
  int restarts;
  int actions;  // service actions asked for, of any kind
  // The Nth service action kills its caller with SIGKILL: before doing anything (0), after its
  // reload (1), or after the whole action (2).
  int kill_action;
  int kill_point;
  // The Nth service action does what it does and then reports a failure.
  int fail_action;
};

inline constexpr const char* kFakeUnitEnvironment = "HOME=/srv/harbex KWEN_PROCESS_CWD=/srv/harbex";

// The start text the stand-in's processes have: one per process id, as the kernel's would be.
inline std::string fakeStart(long long pid) { return std::to_string(pid * 100 + 7); }

class ReadbackChannelTest : public TempEnvTest {
 protected:
  ReadbackChannelTest() : TempEnvTest({}) {}

  void SetUp() override {
    TempEnvTest::SetUp();
    // The world lives on a memory file system where there is one: the crash sweeps build it
    // hundreds of times, and a kill -9 cares about the order of the syncs, not their cost.
    std::string shm = "/dev/shm/harbex-test-XXXXXX";
    if (::mkdtemp(shm.data()) != nullptr) {
      std::filesystem::remove_all(dir_);
      dir_ = shm;
    }
    ::chmod(dir_.c_str(), 0755);
    owner_uid_ = ::geteuid();
    owner_gid_ = ::getegid();
    // As the service runs it: a runtime user that is not the owner, where this test may make one.
    runtime_uid_ = owner_uid_ == 0 ? 65534 : owner_uid_;
    runtime_gid_ = owner_uid_ == 0 ? 65534 : owner_gid_;
    namespace stdfs = std::filesystem;
    for (const char* d : {"units", "units/harbex-agent.service.d", "profile"}) {
      stdfs::create_directory(dir_ + "/" + d);
      ::chmod((dir_ + "/" + d).c_str(), 0755);
    }
    stdfs::create_directory(dir_ + "/profile/private");
    ::chmod((dir_ + "/profile/private").c_str(), 0700);
    stdfs::create_directory(dir_ + "/sockets");
    ::chmod((dir_ + "/sockets").c_str(), 0700);
    ASSERT_EQ(::chown((dir_ + "/sockets").c_str(), runtime_uid_, runtime_gid_), 0);
    unit_text_ = "[Service]\nExecStart=/opt/harbex/agent/releases/x/harbex-agent run\n";
    writeOwned(unitPath(), unit_text_, 0644);

    void* shared = ::mmap(nullptr, sizeof(FakeSystemd), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    systemd_ = static_cast<FakeSystemd*>(shared);
    std::memset(systemd_, 0, sizeof(FakeSystemd));
    std::snprintf(systemd_->unit_path, sizeof systemd_->unit_path, "%s", unitPath().c_str());
    std::snprintf(systemd_->dropin_path, sizeof systemd_->dropin_path, "%s",
                  plan().DropInPath.c_str());
    std::snprintf(systemd_->env, sizeof systemd_->env, "%s", kFakeUnitEnvironment);
    systemd_->active = true;
    systemd_->main_pid = 4242;
    systemd_->next_pid = 5000;
    systemd_->runtime_uid = runtime_uid_;
  }

  void TearDown() override {
    sys::fs::faults::Disarm();
    sys::fs::testing::SetHook(nullptr);
    if (systemd_ != nullptr) ::munmap(systemd_, sizeof(FakeSystemd));
    TempEnvTest::TearDown();
  }

  std::string unitPath() const { return dir_ + "/units/harbex-agent.service"; }
  std::string unitSHA() const { return sys::SHA256Hex(unit_text_); }

  host::records::linuxNativePolicyReadbackActivationPlan plan() const {
    host::records::linuxNativePolicyReadbackActivationPlan p;
    p.Service = "harbex-agent.service";
    p.UnitPath = unitPath();
    p.UnitSHA256 = unitSHA();
    p.DropInPath = dir_ + "/units/harbex-agent.service.d/35-harbex-policy-readback.conf";
    p.ControlDir = dir_ + "/profile";
    p.ControlPath = dir_ + "/profile/hold.json";
    p.SocketDir = dir_ + "/sockets";
    p.SocketPath = dir_ + "/sockets/readback.sock";
    p.JournalPath = dir_ + "/profile/private/activation.json";
    p.MainPID = 4242;
    p.RuntimeUID = runtime_uid_;
    p.RuntimeGID = runtime_gid_;
    p.OwnerUID = owner_uid_;
    p.OwnerGID = owner_gid_;
    p.MainStart = fakeStart(4242);
    return p;
  }

  // The operations over the stand-in systemd; a test replaces members where it needs another
  // answer.
  host::readback::linuxNativePolicyReadbackActivationOps ops() {
    host::readback::linuxNativePolicyReadbackActivationOps o;
    o.now = [this] {
      clock_ += std::chrono::milliseconds(1);
      return clock_;
    };
    FakeSystemd* sd = systemd_;
    o.serviceState = [sd](const std::string& unit) -> sys::Result<host::systemd::UnitProperties> {
      if (unit != "harbex-agent.service")
        return host::systemd::UnitProperties{{"LoadState", "not-found"}};
      return host::systemd::UnitProperties{{"LoadState", "loaded"},
                                           {"ActiveState", sd->active ? "active" : "inactive"},
                                           {"MainPID", std::to_string(sd->main_pid)},
                                           {"FragmentPath", sd->unit_path},
                                           {"Environment", sd->env}};
    };
    o.processIdentity =
        [sd](long long pid) -> sys::Result<host::readback::linuxPolicyActivationProcess> {
      if (pid < 1) return sys::Failf("invalid PID");
      return host::readback::linuxPolicyActivationProcess{fakeStart(pid), sd->runtime_uid};
    };
    o.precondition = [](const std::string&,
                        const host::records::linuxNativePolicyReadbackActivationPlan&) {
      return sys::Ok();
    };
    o.retiredProcesses =
        [](const std::string&, const host::records::linuxNativePolicyReadbackActivationPlan&,
           const host::records::linuxNativePolicyReadbackActivation&) { return sys::Ok(); };
    o.serviceAction = [sd](const std::string& action, const std::string& unit) {
      return fakeServiceAction(sd, action, unit);
    };
    o.random = [this](std::span<unsigned char> buffer) {
      for (unsigned char& b : buffer) b = static_cast<unsigned char>(++random_);
      return sys::Ok();
    };
    return o;
  }

  // The stand-in's service actions: a reload reads the drop-in as it now is; a restart starts a
  // new main process that has what the last reload loaded.
  static sys::Status fakeServiceAction(FakeSystemd* sd, const std::string& action,
                                       const std::string& unit) {
    if (action != "detach" && action != "activate" && action != "recover") {
      return sys::Failf("unknown activation action");
    }
    const int call = ++sd->actions;
    const bool kill_here = sd->kill_action == call;
    if (kill_here && sd->kill_point == 0) ::raise(SIGKILL);
    reload(sd);
    if (kill_here && sd->kill_point == 1) ::raise(SIGKILL);
    if (action != "detach") {
      sd->main_pid = sd->next_pid++;
      sd->active = true;
      ++sd->restarts;
    }
    if (kill_here && sd->kill_point == 2) ::raise(SIGKILL);
    if (sd->fail_action == call) return sys::Failf("systemctl restart {}: exit status 1", unit);
    return sys::Ok();
  }

  static void reload(FakeSystemd* sd) {
    ++sd->reloads;
    std::string env = kFakeUnitEnvironment;
    std::ifstream in(sd->dropin_path);
    for (std::string line; std::getline(in, line);) {
      const std::string prefix = "Environment=\"";
      if (line.starts_with(prefix) && line.ends_with("\"")) {
        env += " " + line.substr(prefix.size(), line.size() - prefix.size() - 1);
      }
    }
    std::snprintf(sd->env, sizeof sd->env, "%s", env.c_str());
  }

  // Someone else restarts the service: with the unit as last loaded, or after a reload of it.
  void restartByOperator(bool reload_first = false) {
    if (reload_first) reload(systemd_);
    systemd_->main_pid = systemd_->next_pid++;
  }

  // The runtime's socket, as the runtime makes it: bound by the runtime user, closed to others.
  void createRuntimeSocket(mode_t mode = 0600) {
    const std::string p = plan().SocketPath;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", p.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0) << p;
    ::close(fd);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    ASSERT_EQ(::lchown(p.c_str(), runtime_uid_, runtime_gid_), 0);
  }

  // The runtime binds its socket again: a new socket moved over the old one, so that it is
  // surely another inode.
  void replaceRuntimeSocket() {
    const std::string p = plan().SocketPath;
    const std::string old = p + ".old";
    ASSERT_EQ(::rename(p.c_str(), old.c_str()), 0);
    createRuntimeSocket();
    ::unlink(old.c_str());
  }

  host::records::linuxNativePolicyReadbackActivation activate() {
    auto record = host::readback::activateLinuxNativePolicyReadback(sys::fs::PlanDirectories(),
                                                                    ops(), plan());
    EXPECT_TRUE(record) << record.error().Message();
    return record ? *record : host::records::linuxNativePolicyReadbackActivation{};
  }

  host::records::linuxNativePolicyReadbackActivation activateAndBind() {
    host::records::linuxNativePolicyReadbackActivation record = activate();
    createRuntimeSocket();
    auto bound = host::readback::bindLinuxNativePolicyReadbackSocket(sys::fs::PlanDirectories(),
                                                                     ops(), record);
    EXPECT_TRUE(bound) << bound.error().Message();
    return record;
  }

  host::records::linuxPolicyActivationJournal journal() {
    auto store = host::readback::openActivationJournalIn(
        sys::fs::PlanDirectory(sys::path::Dir(plan().JournalPath)),
        sys::path::Base(plan().JournalPath));
    EXPECT_TRUE(store) << store.error().Message();
    return store ? store->data() : host::records::linuxPolicyActivationJournal{};
  }
  std::string phase() { return journal().Phase; }
  // The phases written so far, oldest first.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& event : journal().Events) out.push_back(event.Phase);
    return out;
  }

  // Moves the journal to `phase` as a writer of it would (the disk around it is the test's).
  void writePhase(const std::string& next) {
    auto store = host::readback::openActivationJournalIn(
        sys::fs::PlanDirectory(sys::path::Dir(plan().JournalPath)),
        sys::path::Base(plan().JournalPath));
    ASSERT_TRUE(store) << store.error().Message();
    ASSERT_TRUE(store->phase(next, clock_));
  }

  bool exists(const std::string& p) const {
    return std::filesystem::exists(std::filesystem::symlink_status(p));
  }
  // Which of the drop-in, the control file and the socket are there, as "DCS" with "-" for a
  // missing one.
  std::string channelFiles() const {
    const auto p = plan();
    std::string out;
    out += exists(p.DropInPath) ? 'D' : '-';
    out += exists(p.ControlPath) ? 'C' : '-';
    out += exists(p.SocketPath) ? 'S' : '-';
    return out;
  }

  void writeOwned(const std::string& p, const std::string& bytes, mode_t mode) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    ::chmod(p.c_str(), mode);
  }

  uid_t owner_uid_ = 0;
  gid_t owner_gid_ = 0;
  uid_t runtime_uid_ = 0;
  gid_t runtime_gid_ = 0;
  std::string unit_text_;
  FakeSystemd* systemd_ = nullptr;
  sys::TimePoint clock_ = sys::TimePoint(std::chrono::seconds(1767323045));
  int random_ = 0;
};

// Runs `body` in a forked child; true when the child was killed by SIGKILL (by an armed seam
// or by the stand-in systemd), false when it ran to its end.
inline bool killedInChild(const std::function<void()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace harbex::testing
