// The observed policy planner run for real: the project's own planner module and its refusing
// variants (tests/support/standins/planner) under a copy of the real node, placed in a test tree
// as a release's installer slot would be.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/preservation/planner.hpp"
#include "support/child_processes.hpp"
#include "support/host_copy.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSystemNode = "/usr/bin/node";

// One tree for the suite: the planner modules in an installer slot's dist/src, run by a copy of
// the real node (shared by the binary's cases; never a link to the host's, whose links and
// change time a prepare on this machine judges).
class PlannerProcess : public ::testing::Test {
 protected:
  // The mark of the host's node is taken before anything is copied, so that the first test can
  // compare the file's state before and after this setup.
  static void SetUpTestSuite() {
    host_node_ = harbex::testing::MarkHostFile(kSystemNode);
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable string, and
    // tree_ can be set only after the call.
    std::string tmpl = "/tmp/harbex-planner-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    tree_ = tmpl;
    node_ = harbex::testing::SharedHostCopy(kSystemNode, HARBEX_TEST_HOST_COPIES,
                                            tree_ + "/opt/harbex/runtimes/node/bin/node");
    ASSERT_FALSE(node_.empty());
    slot_ = tree_ + "/opt/harbex/releases/slot-1/dist/src";
    stdfs::create_directories(slot_);
    // The modules are copied flat under their own names, which is what lets planner() find each
    // one by file name alone.
    for (const auto& entry :
         stdfs::directory_iterator(std::string(HARBEX_TEST_SUPPORT_DIR) + "/planner")) {
      stdfs::copy_file(entry.path(), slot_ + "/" + entry.path().filename().string());
    }
  }
  // Also removes what the modules wrote beside themselves, such as overrun.pids.
  static void TearDownTestSuite() { stdfs::remove_all(tree_); }

  static std::string planner(const std::string& name) { return slot_ + "/" + name; }

  // Static because gtest makes a new fixture object for each test, while the tree is built once,
  // before the first of them.
  static inline std::string tree_, node_, slot_;
  static inline harbex::testing::HostFileMark host_node_;
};

// The suite's setup reads the host's node and changes nothing of it: not its links (a second
// name makes a prepare beside the tests refuse it), its mode, its owner or its times.
TEST_F(PlannerProcess, SetupLeavesTheHostsNodeAsItWas) {
  const harbex::testing::HostFileMark now = harbex::testing::MarkHostFile(kSystemNode);
  EXPECT_EQ(now.links, host_node_.links);
  EXPECT_EQ(now.mode, host_node_.mode);
  EXPECT_EQ(now.uid, host_node_.uid);
  EXPECT_EQ(now.gid, host_node_.gid);
  EXPECT_EQ(now.ctime.tv_sec, host_node_.ctime.tv_sec);
  // A new link, a mode change or a change of owner moves the change time, so even a change that
  // was undone again would show here. The access time is not compared, since merely reading a file
  // may advance it.
  EXPECT_EQ(now.ctime.tv_nsec, host_node_.ctime.tv_nsec);
  EXPECT_EQ(now.mtime.tv_sec, host_node_.mtime.tv_sec);
  EXPECT_EQ(now.mtime.tv_nsec, host_node_.mtime.tv_nsec);
  struct stat host, copy;
  ASSERT_EQ(::stat(kSystemNode, &host), 0);
  ASSERT_EQ(::stat(node_.c_str(), &copy), 0);
  // Device and inode together identify a file. stat follows links, so this catches a symbolic link
  // to the host's node as well as a hard link.
  EXPECT_FALSE(host.st_dev == copy.st_dev && host.st_ino == copy.st_ino) << node_;
  EXPECT_EQ(copy.st_size, host.st_size);
}

// The caller gives the time because the planner judges the observation's age against the `now` it
// is passed.
readback::linuxPolicyReadbackObservation observation(sys::TimePoint observed_at) {
  readback::linuxPolicyReadbackObservation o;
  o.DeviceID = "device-1";
  o.DeviceEpoch = "epoch-7";
  o.RuntimeSessionID = "session-42";
  o.NativeConfigPath = "/etc/harbex/native-file-policy.json";
  o.ObservedAt = observed_at;
  o.Persistence = "implicit";
  o.AllowedDirectories = {"/srv/shared", "/home/owner/projects"};
  o.AllowedFiles = {"/etc/hosts"};
  o.BlockedCommands = {"rm -rf /"};
  return o;
}

// Gives one list of the planned policy as compact JSON. Bytes that do not decode become a text
// that matches no expected list, so the failed comparison shows the reason.
std::string policyText(const preservation::linuxObservedPolicyPlan& plan, const char* list) {
  auto policy = sys::Decode(plan.Bytes);
  if (!policy) return "undecodable: " + policy.error().Message();
  return sys::EncodeCompact((*policy)[list]);
}

TEST_F(PlannerProcess, PlansFromAFreshObservationAndRefusesEveryBadAnswer) {
  // Read once and passed to every call, so the ages are exact however long the earlier cases took;
  // otherwise the 4.999 s case would depend on the machine's speed.
  const sys::TimePoint now = std::chrono::system_clock::now();
  // The four messages tell the stages apart: an observation or path that does not qualify, a run
  // that ended badly, an answer of the wrong shape, and an answer whose digest is wrong.
  const std::string stale = "observed native policy binding is incomplete or stale";
  const std::string refused = "native preservation planner refused the verified predecessor";
  const std::string invalid = "native preservation planner result is invalid";
  const std::string mismatch = "native preservation planner hash mismatch";
  struct Case {
    const char* name;
    std::string script;
    // Works on the case's own copies of the observation and the node path, so nothing carries over
    // to the next case.
    std::function<void(readback::linuxPolicyReadbackObservation&, std::string& node)> edit;
    std::string error;  // empty: a plan
  };
  // A negative age puts the observation after `now`: age(-1ms) sets it one millisecond ahead. The
  // captures are by value because the returned function outlives this call.
  auto age = [now](sys::Duration d) {
    return [now, d](readback::linuxPolicyReadbackObservation& o, std::string&) {
      o.ObservedAt = now - d;
    };
  };
  auto same = [](readback::linuxPolicyReadbackObservation&, std::string&) {};
  const std::string good = planner("native-file-policy.js");
  // The age must be at least zero and strictly below 5 s. For the sizes, 120 << 10 is 122880
  // characters, more than the 64 KiB a Linux pipe holds by default, so the writer has to go on
  // while node reads; 129 << 10 is 132096, already past 128 KiB (131072) before the rest of the
  // document is counted.
  const Case cases[] = {
      {"4.999 s old", good, age(4999ms), ""},
      {"exactly 5 s old", good, age(5s), stale},
      {"observed after now", good, age(-1ms), stale},
      {"device id not a token", good, [](auto& o, auto&) { o.DeviceID = "device 1"; }, stale},
      {"no device epoch", good, [](auto& o, auto&) { o.DeviceEpoch.clear(); }, stale},
      {"config path not clean", good,
       [](auto& o, auto&) { o.NativeConfigPath = "/etc/harbex/../policy.json"; }, stale},
      {"node path relative", good, [](auto&, auto& node) { node = "node"; }, stale},
      {"planner path relative", "dist/src/native-file-policy.js", same, stale},
      {"extra key", planner("extra-key.js"), same, invalid},
      {"upper-case after-hash", planner("upper-hash.js"), same, mismatch},
      {"another session", planner("other-session.js"), same, invalid},
      {"output exactly at its bound", planner("stdout-at-limit.js"), same, ""},
      {"valid plan, then output past its bound", planner("stdout-over-limit.js"), same, refused},
      {"error output past its bound", planner("stderr-over-limit.js"), same, refused},
      {"non-zero exit", planner("exit-nonzero.js"), same, refused},
      {"no planner module", planner("missing.js"), same, refused},
      {"node missing", good, [](auto&, auto& node) { node += "-gone"; }, refused},
      // Input past the pipe's buffer is fed while the planner reads; past the loader's bound
      // it is refused.
      {"input of 120 KiB", good,
       [](auto& o, auto&) { o.AllowedDirectories.assign(1, "/" + std::string(120 << 10, 'd')); },
       ""},
      {"input over 128 KiB", good,
       [](auto& o, auto&) { o.AllowedDirectories.assign(1, "/" + std::string(129 << 10, 'd')); },
       refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One second old, well inside the limit, so a case that leaves the time alone cannot fail for
    // its age.
    readback::linuxPolicyReadbackObservation o = observation(now - 1s);
    std::string node = node_;
    c.edit(o, node);
    auto plan = preservation::linuxPlanObservedNativePolicy(node, c.script, now, o);
    if (!c.error.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error().Message();
    EXPECT_EQ(plan->Action, "materialize_observed");
    EXPECT_EQ(plan->AfterHash, sys::SHA256Hex(plan->Bytes));
    EXPECT_EQ(plan->RuntimeSessionID, "session-42");
    EXPECT_FALSE(plan->BeforeHash.has_value());
    // Compared with the edited observation, so the 120 KiB path must survive the way to the
    // planner and back unshortened.
    EXPECT_EQ(policyText(*plan, "allowedDirectories"),
              sys::EncodeCompact(sys::Json(o.AllowedDirectories)));
    EXPECT_EQ(policyText(*plan, "blockedCommands"), R"(["rm -rf /"])");
  }
}

TEST_F(PlannerProcess, NodeGetsExactlyTheLoaderThePlannerAndTwoVariables) {
  const sys::TimePoint now = std::chrono::system_clock::now();
  // This module reports its own environment, arguments and directory as the allowedFiles of an
  // otherwise valid plan, so the view from inside the process arrives through the ordinary,
  // checked answer.
  auto plan = preservation::linuxPlanObservedNativePolicy(node_, planner("process-view.js"), now,
                                                          observation(now - 1s));
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  const std::string cwd = stdfs::current_path().string();
  // The whole list is compared, so one more variable or argument would fail the test. Of the three
  // options only the first two are compared by text; the loader is merely counted.
  EXPECT_EQ(policyText(*plan, "allowedFiles"), sys::EncodeCompact(sys::Json({
                                                   "env LANG=C.UTF-8",
                                                   "env PATH=/usr/bin:/bin",
                                                   "argv0 " + node_,
                                                   "arg " + planner("process-view.js"),
                                                   "option --input-type=module",
                                                   "option -e",
                                                   "options 3",  // the loader text is the third
                                                   "cwd " + cwd,
                                               })));
}

using harbex::testing::running;

TEST_F(PlannerProcess, APlannerThatOverrunsItsFiveSecondsIsKilledWithItsGroup) {
  const sys::TimePoint now = std::chrono::system_clock::now();
  // The elapsed time needs a clock that cannot be set back or forward during the run; the wall
  // clock above serves only for the observation's age.
  const auto start = std::chrono::steady_clock::now();
  auto plan = preservation::linuxPlanObservedNativePolicy(node_, planner("overrun.js"), now,
                                                          observation(now - 1s));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(plan.has_value());
  EXPECT_EQ(plan.error().Message(), "native preservation planner refused the verified predecessor");
  // The lower bound shows that the time limit ended the run and not some earlier failure, which
  // would give the same message. The upper one leaves a slow machine ten seconds to spare.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 15s);

  // The module writes its own process id and then its helper's to this file, and the order of
  // reading follows that.
  std::ifstream pids(slot_ + "/overrun.pids");
  pid_t planner_pid = 0, helper_pid = 0;
  ASSERT_TRUE(pids >> planner_pid >> helper_pid) << "the planner did not start within 5 s";
  // Allows up to 100 rounds of 20 ms, two seconds in all, for both processes to disappear after
  // the kill.
  for (int i = 0; i < 100 && (running(planner_pid) || running(helper_pid)); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(running(planner_pid));
  EXPECT_FALSE(running(helper_pid)) << "the planner's helper outlived it";
  // Leaves no stray process behind when the check above fails. The id is a real one here, because
  // the test has already stopped if the file could not be read; a 0 would signal the test's own
  // process group.
  if (running(helper_pid)) ::kill(helper_pid, SIGKILL);
}

}  // namespace
}  // namespace harbex::host
