/*
 * Checks the preservation runtime's guards one at a time: the health report, the installer slot,
 * the published bundle, the single runtime child and the observed processes. Most tests walk a
 * table whose rows depart from an accepted case, and compare the text from outcome() exactly, so
 * the wording of a message and which guard answers first are both under test. Real forked
 * processes supply pids and owners where the code looks at live processes; elsewhere a temporary
 * directory, a private /tmp or lambdas supply what it reads. Rows share one directory within a
 * test, so each round clears what the last one left before it writes its own files.
 */
#include "host/preservation/runtime.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/readback/probes.hpp"
#include "preservation/preservation_test_support.hpp"
#include "readback/private_tmp.hpp"
#include "support/temp_env_fixture.hpp"
#include "sys/crypto.hpp"
#include "sys/fs.hpp"
#include "sys/json.hpp"
#include "sys/time.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;
using namespace testing_preservation;

// A process that waits until it is killed, as root or as another user; killed and reaped when
// the owner goes.
class Sleeper {
 public:
  explicit Sleeper(uid_t uid = 0) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // The group ids go first: once the user ids are dropped, the process may no longer change
      // its groups.
      if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) {
        ::_exit(1);
      }
      // pause returns after a handled signal, so the loop keeps the child here. Were it to leave
      // the constructor, a second copy of the test would run.
      for (;;) ::pause();
    }
    // Its identity (real and effective uid) must be in place before a test reads it.
    for (int i = 0; i < 500; ++i) {
      // Polls up to 500 times, 2 ms apart, so about a second at most. setresuid sets the real and
      // effective uid in one call, after the group ids, so seeing the real uid here means the rest
      // of the identity is in place too.
      auto p = readback::linuxPolicyReadbackProcessFor(pid_);
      if (p && p->UID == static_cast<long long>(uid)) break;
      ::usleep(2000);
    }
  }
  ~Sleeper() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// ---- the health report ---------------------------------------------------------------------

class PreparationHealth : public testing::TempEnvTest {
 protected:
  PreparationHealth() : TempEnvTest({"HARBEX_STATE_ROOT"}) {}
  void SetUp() override {
    // Giving a file or a child to another user needs root. GTEST_SKIP returns from SetUp at once,
    // and gtest then leaves the test body out.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the runtime as another user";
    TempEnvTest::SetUp();
    ::setenv("HARBEX_STATE_ROOT", dir_.c_str(), 1);
    ::chmod(dir_.c_str(), 0755);
    // The device id must equal the device_id the reports carry; the row "another device" shows a
    // difference being refused.
    config_.Path = "/etc/harbex/agent.json";
    config_.DeviceID = "dev-1";
  }
  // The calls under test take no report path. They have to arrive at this one by themselves, as
  // the expected error text of the row "a link" confirms.
  std::string health() const { return dir_ + "/agent-health.json"; }

  config::AgentConfig config_;
};

TEST_F(PreparationHealth, ConnectedIdleAndFresh) {
  Sleeper root_runtime;
  Sleeper user_runtime(kNobody);
  // A fixed time handed to the check makes ages exact to the nanosecond, which the rows at the 20
  // s limit rely on; with the real clock they would depend on how fast the test runs.
  const sys::TimePoint now = *sys::ParseRFC3339("2026-05-06T07:08:09.5Z");
  // Takes an age, so 20 s gives 07:07:49.5 on that day, and a negative age gives a time after
  // `now`.
  auto stamp = [&](std::chrono::nanoseconds before_now) {
    return sys::FormatRFC3339Nano(now - before_now);
  };
  // The stand-in runtime's report; `changes` replace members, and a null one is left out.
  auto report = [&](pid_t pid, const std::string& at,
                    const sys::Json& changes = sys::Json::object()) {
    sys::Json doc{{"schema", 1}, {"device_id", "dev-1"}, {"pid", pid},          {"connected", true},
                  {"at", at},    {"inflight", 0},        {"active_sessions", 0}};
    for (const auto& [key, value] : changes.items()) {
      if (value.is_null()) {
        doc.erase(key);
      } else {
        doc[key] = value;
      }
    }
    return sys::EncodeCompact(doc);
  };
  const pid_t root_pid = root_runtime.pid();
  // Three seconds is well inside the 20 s limit, so a row using this stamp cannot fail for its
  // age.
  const std::string fresh = stamp(std::chrono::seconds(3));
  // One message answers for several causes: no connection, a counter missing or above zero,
  // another device or pid, and text that is no report object. A row expecting it does not show
  // which of them was found.
  const std::string busy = "predecessor health not connected or has active work";
  const std::string stale = "predecessor health is stale";
  const std::string not_owned = "predecessor health file is not owned by the bound runtime";
  struct Row {
    std::string name;
    std::string text;
    std::string expected;
    // The pid the check is asked about. It is separate from the one inside the report, so that
    // "another process" can make the two differ.
    pid_t pid;
    mode_t mode = 0600;
    // Used as both the user and the group of the report file.
    uid_t owner = 0;
    // Runs after the file has its text, mode and owner, so it can add a link to that file or put
    // something else in its place.
    std::function<void()> arrange = nullptr;
  };
  // The age limit includes 20 s itself, while one nanosecond more is stale. The offset row's
  // 09:08:07.5+02:00 is 07:08:07.5Z, two seconds before `now`. Key case is ignored and so is text
  // after the first JSON value, but a missing counter is not taken as zero. In the oversized row
  // the padding alone is 131072 bytes, exactly 128 KiB, and the other members push the file over.
  // Pid 999999999 is above Linux's largest possible pid, so no process can have it.
  const std::vector<Row> rows = {
      {"a fresh idle report", report(root_pid, fresh), "ok", root_pid},
      {"exactly 20 s old", report(root_pid, stamp(std::chrono::seconds(20))), "ok", root_pid},
      {"a nanosecond older",
       report(root_pid, stamp(std::chrono::seconds(20) + std::chrono::nanoseconds(1))), stale,
       root_pid},
      {"one second in the future", report(root_pid, stamp(-std::chrono::seconds(1))), stale,
       root_pid},
      {"at with a zone offset", report(root_pid, "2026-05-06T09:08:07.5+02:00"), "ok", root_pid},
      {"an at that is no time", report(root_pid, "yesterday"), stale, root_pid},
      {"keys in another case",
       fmt::format(R"({{"DEVICE_ID":"dev-1","Pid":{},"Connected":true,"At":"{}","InFlight":0,)"
                   R"("Active_Sessions":0}})",
                   root_pid, fresh),
       "ok", root_pid},
      {"trailing text after the report", report(root_pid, fresh) + "\n{garbage", "ok", root_pid},
      {"not connected", report(root_pid, fresh, {{"connected", false}}), busy, root_pid},
      {"connected but no inflight", report(root_pid, fresh, {{"inflight", nullptr}}), busy,
       root_pid},
      {"connected but no active_sessions", report(root_pid, fresh, {{"active_sessions", nullptr}}),
       busy, root_pid},
      {"work in flight", report(root_pid, fresh, {{"inflight", 2}}), busy, root_pid},
      {"an active session", report(root_pid, fresh, {{"active_sessions", 1}}), busy, root_pid},
      {"another device", report(root_pid, fresh, {{"device_id", "dev-2"}}), busy, root_pid},
      {"another process", report(root_pid + 1, fresh), busy, root_pid},
      {"a pid as text", report(root_pid, fresh, {{"pid", std::to_string(root_pid)}}), busy,
       root_pid},
      {"not JSON", "{", busy, root_pid},
      {"a list", "[]", busy, root_pid},
      {"group-writable", report(root_pid, fresh), not_owned, root_pid, 0620},
      {"owned by another user than the runtime's", report(root_pid, fresh), not_owned, root_pid,
       0600, kNobody},
      {"written by the runtime's user", report(user_runtime.pid(), fresh), "ok", user_runtime.pid(),
       0600, kNobody},
      {"root's file for the user's runtime", report(user_runtime.pid(), fresh), not_owned,
       user_runtime.pid()},
      {"a second link", report(root_pid, fresh), not_owned, root_pid, 0600, 0,
       [&] { ::link(health().c_str(), (dir_ + "/other").c_str()); }},
      {"a runtime that is gone", report(999999999, fresh), not_owned, 999999999},
      {"larger than 128 KiB", report(root_pid, fresh, {{"pad", std::string(131072, 'x')}}),
       "predecessor health unavailable", root_pid},
      {"a directory", "", "predecessor health unavailable", root_pid, 0700, 0,
       [&] {
         ::unlink(health().c_str());
         ::mkdir(health().c_str(), 0700);
       }},
      {"a link", "", "open " + health() + ": too many levels of symbolic links", root_pid, 0600, 0,
       [&] {
         // The target would pass if it were opened directly, so the refusal comes from the link
         // itself.
         writeFile(dir_ + "/real.json", report(root_pid, fresh));
         ::unlink(health().c_str());
         ::symlink((dir_ + "/real.json").c_str(), health().c_str());
       }},
  };
  for (const Row& row : rows) {
    std::error_code ec;
    // A leftover directory would block the next write, and a leftover "/other" would make a new
    // link() fail. remove_all copes with a file, a directory or nothing there, and removes a
    // symbolic link without following it.
    for (const char* name : {"/agent-health.json", "/other", "/real.json"}) {
      stdfs::remove_all(dir_ + name, ec);
    }
    // writeFile applies the mode with chmod, so the umask cannot strip the group write bit that
    // the 0620 row needs.
    writeFile(health(), row.text, row.mode);
    ::chown(health().c_str(), row.owner, row.owner);
    if (row.arrange) row.arrange();
    EXPECT_EQ(outcome(preservation::linuxPolicyPreparationHealthAt(config_, row.pid, now)),
              row.expected)
        << row.name;
  }
  // An absent report must stay recognisable as a not-exist error, so that a caller can tell it
  // from a report that was refused.
  stdfs::remove_all(health());
  auto missing = preservation::linuxPolicyPreparationHealthAt(config_, root_pid, now);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
}

// The runtime rewrites its report every second: one written after the command began to look but
// before it read the file is the freshest there is, not a report from the future.
TEST_F(PreparationHealth, AReportRewrittenAsItIsOpenedIsJudgedWhenRead) {
  Sleeper root_runtime;
  auto report = [&](sys::TimePoint at) {
    return sys::EncodeCompact(sys::Json{{"schema", 1},
                                        {"device_id", "dev-1"},
                                        {"pid", root_runtime.pid()},
                                        {"connected", true},
                                        {"at", sys::FormatRFC3339Nano(at)},
                                        {"inflight", 0},
                                        {"active_sessions", 0}});
  };
  writeFile(health(), report(std::chrono::system_clock::now()), 0600);
  const std::string path = health();
  // The hook runs between the opening of the report and its reading. Had the check read the clock
  // before opening, the report written here would lie in its future and be judged stale.
  sys::fs::testing::SetHook([&](sys::fs::testing::Point point, const std::string& at) {
    if (point != sys::fs::testing::Point::kOpened || !at.ends_with("/agent-health.json")) return;
    // The pause puts a clear gap between a clock reading taken before the open and the new stamp.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Truncating rewrites the same inode, so the descriptor already open sees the new text, and
    // owner and mode stay as they were. A rename over the path would leave that descriptor on the
    // old report.
    std::ofstream(path, std::ios::trunc) << report(std::chrono::system_clock::now());
  });
  auto healthy = preservation::linuxPolicyPreparationHealth(config_, root_runtime.pid());
  // The hook holds references to this test's locals, so it must be gone before they are.
  sys::fs::testing::SetHook(nullptr);
  EXPECT_EQ(outcome(healthy), "ok");
}

// ---- the installer-slot self check -----------------------------------------------------------

TEST(PreparationSelfCheck, BindsTheExecutableAndThePlannerScripts) {
  // Nothing has to exist under this path, since the metadata and the file digests both come from
  // the lambdas passed in below.
  const std::string slot = "/opt/harbex/releases/7-0123456789abcdef";
  const std::string exe = slot + "/native-host/harbex-agent-linux-amd64";
  const std::string own = std::string(64, '1');
  const std::string planner = std::string(64, '2');
  const std::string dependency = std::string(64, '3');
  // The digests the files "really" have. The manifest states its own, and a row makes the two
  // disagree by changing the manifest or by making a file unreadable.
  std::map<std::string, std::string> hashes = {
      {exe, own},
      {slot + "/dist/src/native-file-policy.js", planner},
      {slot + "/dist/src/owner-file-access-policy.js", dependency},
  };
  // The dependency's digest is not a parameter, so its failing row goes through `missing_hash`.
  // The member "extra" shows that unknown members are tolerated.
  auto manifest = [&](const std::string& host_key, const std::string& host,
                      const std::string& planner_hash, long long schema = 1) {
    return sys::EncodeCompact(sys::Json{{"schema", schema},
                                        {"sequence", 7},
                                        {"extra", "ignored"},
                                        {"fileHashes",
                                         {{host_key, host},
                                          {"dist/src/native-file-policy.js", planner_hash},
                                          {"dist/src/owner-file-access-policy.js", dependency}}}});
  };
  struct Row {
    std::string name;
    std::string executable;
    // Holds a result rather than text so that a row can make the read itself fail; that error's
    // message must come through unchanged.
    sys::Result<std::string> metadata;
    std::string expected;
    std::string missing_hash = "";  // a file the hash reader cannot read
  };
  const std::string good = manifest("native-host/harbex-agent-linux-amd64", own, planner);
  // The row with ".." names the same file as `exe` and is still refused, so the path is judged as
  // written. A file whose digest cannot be read gives the same message as one whose digest
  // differs.
  const std::vector<Row> rows = {
      {"the slot's native host", exe, good, "ok"},
      {"not in native-host", slot + "/bin/harbex-agent-linux-amd64", good,
       "preservation must run from the verified installer slot"},
      {"a path not clean", slot + "/native-host/../native-host/harbex-agent-linux-amd64", good,
       "preservation must run from the verified installer slot"},
      {"a relative path", "native-host/harbex-agent-linux-amd64", good,
       "preservation must run from the verified installer slot"},
      {"metadata unreadable", exe, sys::Result<std::string>(sys::Failf("metadata read failed")),
       "metadata read failed"},
      {"metadata not JSON", exe, std::string("{"), "candidate release manifest unavailable"},
      {"another schema", exe, manifest("native-host/harbex-agent-linux-amd64", own, planner, 2),
       "candidate release manifest unavailable"},
      {"the executable under another name", exe, manifest("native-host/harbex-agent", own, planner),
       "candidate native host manifest mismatch"},
      {"another host digest", exe,
       manifest("native-host/harbex-agent-linux-amd64", std::string(64, '9'), planner),
       "candidate native host manifest mismatch"},
      {"an upper-case host digest", exe,
       manifest("native-host/harbex-agent-linux-amd64", std::string(64, 'A'), planner),
       "candidate native host manifest mismatch"},
      {"the executable unreadable", exe, good, "candidate native host manifest mismatch", exe},
      {"another planner digest", exe,
       manifest("native-host/harbex-agent-linux-amd64", own, std::string(64, '8')),
       "candidate pure planner dependency manifest mismatch"},
      {"the planner dependency unreadable", exe, good,
       "candidate pure planner dependency manifest mismatch",
       slot + "/dist/src/owner-file-access-policy.js"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> slots_read;
    auto got = preservation::nativePolicyPreparationCandidateFor(
        row.executable,
        [&](const std::string& s) -> sys::Result<std::string> {
          slots_read.push_back(s);
          return row.metadata;
        },
        [&](const std::string& file, const std::string& s) -> sys::Result<std::string> {
          EXPECT_EQ(s, slot) << row.name;
          if (file == row.missing_hash || !hashes.contains(file)) return sys::Failf("unreadable");
          return hashes.at(file);
        });
    EXPECT_EQ(outcome(got), row.expected) << row.name;
    // A refused row has no candidate to look at. For an accepted one, `slots_read` must hold the
    // slot once, so the metadata was read a single time.
    if (got) {
      EXPECT_EQ(got->PlannerScript, slot + "/dist/src/native-file-policy.js");
      EXPECT_EQ(got->HostSHA256, own);
      EXPECT_EQ(slots_read, std::vector<std::string>{slot});
    }
  }
}

// ---- the bundle binding ----------------------------------------------------------------------

TEST(PreparationBundleBinding, TheCandidateMustBeItsPublishedSlotsNativeHost) {
  if (!testing::canUsePrivateTmp()) GTEST_SKIP() << "needs root for a private /tmp";
  const std::string slot = "/tmp/opt/releases/7-0123456789abcdef";
  const std::string host = slot + "/native-host/harbex-agent-linux-amd64";
  const std::string bytes = "#!native host\n";
  const std::string host_sha = sys::SHA256Hex(bytes);
  // Its first 16 digits are the ending of the slot's name, and 48 more make up the 64 hex digits
  // of a SHA-256.
  const std::string bundle = "0123456789abcdef" + std::string(48, '5');
  auto metadata = [&](const std::string& archive, long long sequence, const std::string& host_hash,
                      long long schema = 1) {
    return sys::EncodeCompact(
        sys::Json{{"schema", schema},
                  {"sequence", sequence},
                  {"archiveSha256", archive},
                  {"fileHashes", {{"native-host/harbex-agent-linux-amd64", host_hash}}}});
  };
  const std::string mismatch =
      "candidate bundle, sequence, and native host do not match the published slot";
  std::string upper_bundle = bundle;
  // toupper is undefined for a negative char, hence the cast to unsigned char first.
  for (char& c : upper_bundle) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Row {
    std::string name;
    std::string meta;
    std::string host_sha;
    unsigned long long sequence;
    std::string bundle;
    std::string expected;
    // Empty means `bytes`, so a row cannot ask for an empty host file.
    std::string host_bytes = "";  // what the host file holds, when not `bytes`
    mode_t host_mode = 0755;
  };
  const std::string good = metadata(bundle, 7, host_sha);
  // A zero sequence, a 63-digit bundle and a digest of z's are turned away as incomplete, before
  // any comparison. Upper-case hex passes that test of form, but the comparison with the metadata
  // is by exact text: it matches only the same upper-case text. The last row keeps the right bytes
  // and fails on mode 0775 alone.
  const std::vector<Row> rows = {
      {"bound", good, host_sha, 7, bundle, "ok"},
      {"an upper-case bundle against lower-case metadata", good, host_sha, 7, upper_bundle,
       mismatch},
      {"an upper-case bundle against the same text", metadata(upper_bundle, 7, host_sha), host_sha,
       7, upper_bundle, "ok"},
      {"no sequence", good, host_sha, 0, bundle, "candidate bundle binding is incomplete"},
      {"a short bundle", good, host_sha, 7, bundle.substr(1),
       "candidate bundle binding is incomplete"},
      {"a host digest that is not hex", good, std::string(64, 'z'), 7, bundle,
       "candidate bundle binding is incomplete"},
      {"another sequence", good, host_sha, 8, bundle, mismatch},
      {"another bundle", good, host_sha, 7, std::string(64, '6'), mismatch},
      {"another host", metadata(bundle, 7, std::string(64, '7')), host_sha, 7, bundle, mismatch},
      {"another schema", metadata(bundle, 7, host_sha, 2), host_sha, 7, bundle, mismatch},
      {"metadata not JSON", "{", host_sha, 7, bundle, mismatch},
      {"host bytes changed", good, host_sha, 7, bundle, "candidate host bytes changed",
       "#!another host\n"},
      {"host writable by its group", good, host_sha, 7, bundle, "candidate host bytes changed", "",
       0775},
  };
  // Outcomes come back as plain texts and are matched to `rows` by index afterwards, so they must
  // be pushed in row order.
  std::vector<std::string> got = testing::inPrivateTmp([&] {
    std::vector<std::string> out;
    for (const Row& row : rows) {
      testing::clearPrivateTmp();
      writeFile(slot + "/.harbex-release.json", row.meta, 0644);
      writeFile(host, row.host_bytes.empty() ? bytes : row.host_bytes, row.host_mode);
      // create_directories obeys the umask, so the modes are set outright on native-host, the
      // slot, releases and opt. The walk stops before /tmp itself.
      for (std::string d = stdfs::path(host).parent_path(); d != "/tmp";
           d = stdfs::path(d).parent_path()) {
        ::chmod(d.c_str(), 0755);
      }
      out.push_back(outcome(
          preservation::verifyLinuxBundleCandidate(host, row.host_sha, row.sequence, row.bundle)));
    }
    // A slot directory others may write is no published slot.
    testing::clearPrivateTmp();
    writeFile(slot + "/.harbex-release.json", good, 0644);
    writeFile(host, bytes, 0755);
    for (std::string d = stdfs::path(host).parent_path(); d != "/tmp";
         d = stdfs::path(d).parent_path()) {
      ::chmod(d.c_str(), 0755);
    }
    ::chmod(slot.c_str(), 0777);
    // The slot was opened to others after the loop above, which would have put it back to 0755.
    // The files are those of the accepted row, so the directory's mode is what gets refused.
    out.push_back(outcome(preservation::verifyLinuxBundleCandidate(host, host_sha, 7, bundle)));
    return out;
  });
  // One more than the rows, for the writable slot. It is an ASSERT because the loop below indexes
  // `got` by row.
  ASSERT_EQ(got.size(), rows.size() + 1);
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(got[i], rows[i].expected) << rows[i].name;
  EXPECT_EQ(got.back(), "Linux slot metadata parent is not a root-owned non-writable directory");
}

// ---- the one runtime child ---------------------------------------------------------------------

class PreparationChild : public testing::TempEnvTest {
 protected:
  PreparationChild() : TempEnvTest({}) {}
  // Builds the part of a /proc tree the check reads, for process 42. The old tree goes first, or a
  // thread from the previous row would still be counted. With no lists the task directory exists
  // but is empty.
  void tasks(const std::map<std::string, std::string>& lists) {
    std::error_code ec;
    stdfs::remove_all(dir_ + "/42", ec);
    stdfs::create_directories(dir_ + "/42/task");
    for (const auto& [tid, text] : lists) writeFile(dir_ + "/42/task/" + tid + "/children", text);
  }
};

TEST_F(PreparationChild, ExactlyOneChildAcrossAllThreads) {
  const std::string one = "predecessor must have exactly one identifiable runtime child";
  struct Row {
    std::string name;
    std::map<std::string, std::string> lists;
    std::string expected;
  };
  // Children are counted by distinct pid across threads: 43 named twice is one child, while 43 and
  // 45 are two, whichever threads name them. The oversized list is 4097 spaces and "43", 4099
  // bytes in all, and is refused rather than cut at 4096.
  const std::vector<Row> rows = {
      {"one child", {{"42", "43 "}}, "43"},
      {"one child named by two threads", {{"42", "43 "}, {"44", "43\n"}}, "43"},
      {"two children of one thread", {{"42", "43 45 "}}, one},
      {"two children of two threads", {{"42", "43 "}, {"44", "45 "}}, one},
      {"no child", {{"42", ""}, {"44", ""}}, one},
      {"no task lists", {}, "predecessor task identity unavailable"},
      {"a list larger than 4096 bytes",
       {{"42", std::string(4097, ' ') + "43"}},
       "predecessor child identity unavailable"},
      {"an id that is not decimal", {{"42", "4x3 "}}, "invalid predecessor child PID"},
  };
  for (const Row& row : rows) {
    tasks(row.lists);
    auto child = preservation::linuxPolicyPreparationRuntimeChild(dir_, 42);
    EXPECT_EQ(child ? std::to_string(*child) : child.error().Message(), row.expected) << row.name;
  }
  // Process 7 has no directory at all, and gets the same answer as an empty task directory.
  auto gone = preservation::linuxPolicyPreparationRuntimeChild(dir_, 7);
  EXPECT_EQ(outcome(gone), "predecessor task identity unavailable");
}

// ---- the observed processes ------------------------------------------------------------------

TEST(PreparationProcesses, StillTheProcessesTheReadbackSaw) {
  // The test process plays the host and its forked child the runtime, which gives a real parent
  // and child. Without a uid the Sleeper changes no ids, so root is not needed.
  Sleeper node;
  auto host = readback::linuxPolicyReadbackProcessFor(::getpid());
  auto child = readback::linuxPolicyReadbackProcessFor(node.pid());
  ASSERT_TRUE(host && child);
  readback::linuxPolicyReadbackObservation seen;
  seen.HostPID = host->PID;
  // A pid can be used again after its process ends, so the start value goes with it to tell a
  // restarted process from the one seen.
  seen.HostStart = host->Start;
  seen.HostUID = host->UID;
  seen.HostEUID = host->EUID;
  seen.NodePID = child->PID;
  seen.NodeStart = child->Start;
  seen.NodeUID = child->UID;
  seen.NodeEUID = child->EUID;
  seen.Cgroup = child->Cgroup;
  struct Row {
    std::string name;
    std::function<void(readback::linuxPolicyReadbackObservation&)> change;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"the same processes", [](auto&) {}, "ok"},
      {"a host restarted under its pid", [](auto& o) { o.HostStart += "1"; },
       "observed native host changed"},
      {"a host of another user", [](auto& o) { o.HostUID = 1; }, "observed native host changed"},
      {"a host gone", [](auto& o) { o.HostPID = 999999999; }, "observed native host changed"},
      {"a child restarted under its pid", [](auto& o) { o.NodeStart += "1"; },
       "observed runtime child changed"},
      {"a child of another effective user", [](auto& o) { o.NodeEUID = 1; },
       "observed runtime child changed"},
      {"a child moved to another control group", [](auto& o) { o.Cgroup = "0::/elsewhere\n"; },
       "observed runtime child changed"},
      {"a child of another parent",
       [&](auto& o) {
         // The host's own process stands in as the child. The Sleeper inherited its user ids and
         // control group from the host, so those still match, and what is left to differ is the
         // parent.
         o.NodePID = host->PID;
         o.NodeStart = host->Start;
       },
       "observed runtime child changed"},
  };
  for (const Row& row : rows) {
    // A fresh copy for each row, so that one row's change does not carry over into the next.
    readback::linuxPolicyReadbackObservation observation = seen;
    row.change(observation);
    EXPECT_EQ(outcome(preservation::linuxPreparationProcessStillMatches(observation)), row.expected)
        << row.name;
  }
}

}  // namespace
}  // namespace harbex::host
