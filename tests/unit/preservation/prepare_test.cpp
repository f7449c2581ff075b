// The prepare command driven through its operations: the result documents byte for byte, the
// settling of an earlier attempt, the carried policies, the journaled road to
// "materialized_held" and what each failure on it leaves in the journal.
#include "host/preservation/prepare.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/records/files.hpp"
#include "host/records/preparation.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"

namespace harbex::host {
namespace {

using namespace std::chrono_literals;

// Runs the prepare command in memory against a scripted host and checks its returned document or
// error, the journal phase left behind and the calls made. A test sets fields on FakeHost, ops()
// turns them into the operations table, and run() passes that table to the command. Each operation
// notes its name in a shared call list before it answers, so a test can fail one step by name and
// see which steps were reached. Journal, lock flag and clocks live in the same object, which lets
// the operations check order, such as no journal write without the lock. The tests go from the
// early exits, through settling an old attempt, to the full road and its failures.
constexpr char kJournal[] =
    "/var/lib/harbex-native-policy-preservation/standard/private/"
    "preservation.json";
// The second journal, belonging to the readback activation. A leftover of this one matters even
// when the preservation journal is gone: with no preservation journal, its presence alone makes
// prepare archive before going on.
constexpr char kInner[] =
    "/var/lib/harbex-native-policy-preservation/standard/private/"
    "activation.json";
constexpr char kBridge[] =
    "/etc/systemd/system/harbex-agent.service.d/34-harbex-preserved-native-policy.conf";
constexpr char kPolicyPath[] = "/etc/harbex/native-file-policy.json";
constexpr char kPolicyBytes[] = "{\"allowedDirectories\":[\"/srv\"]}\n";

// Equals 2030-01-01T00:00:00Z, the text the journal is expected to hold as ObservedAt. Both the
// clock and the observation start from this value, so an observation's age is simply how far the
// clock has moved past it.
const sys::TimePoint kStart = sys::TimePoint{} + std::chrono::seconds(1893456000);

// Describes the service before the maintenance restart: host process 4100 and its runtime child
// 4101. The restarted pair is 4200 and 4201, so a record that mixes up the two generations fails
// its comparison. The digests are hashes of short labels, which makes them differ from one
// another.
preservation::linuxPolicyPreparationRuntime predecessor() {
  preservation::linuxPolicyPreparationRuntime s;
  s.UnitPath = "/etc/systemd/system/harbex-agent.service";
  s.UnitBytes = "[Service]\nExecStart=/opt/harbex/agent/releases/a/harbex-agent run\n";
  s.UnitSHA256 = sys::SHA256Hex(s.UnitBytes);
  s.HostPath = "/opt/harbex/agent/releases/a/harbex-agent";
  s.HostSHA256 = sys::SHA256Hex("host");
  s.NodePath = "/opt/harbex/runtimes/node/bin/node";
  s.NodeSHA256 = sys::SHA256Hex("node");
  s.EntryResolved = "/opt/harbex/releases/r1/dist/src/agent-cli.js";
  s.Entry = "/opt/harbex/current/dist/src/agent-cli.js";
  s.EntrySHA256 = sys::SHA256Hex("entry");
  s.HostPID = 4100;
  s.NodePID = 4101;
  s.HostStart = "777";
  s.NodeStart = "778";
  // The user and group ids differ on purpose of the checks: the socket directory must come out as
  // 65534:65533, and swapped ids would show there and in the journal.
  s.RuntimeUID = 65534;
  s.RuntimeGID = 65533;
  s.CurrentLink = "/opt/harbex/current";
  s.CurrentTarget = "releases/r1";
  s.CurrentTargetSHA256 = sys::SHA256Hex("releases/r1");
  return s;
}

// The host as the operations see it: the journal file, what each operation was asked, and the
// failures a case arms by operation name.
struct FakeHost {
  // Empty means no journal file exists. It is the state both reads and writes work on, so what
  // remains here after a run is what a later invocation would find.
  std::optional<records::linuxPolicyPreparationJournal> journal;
  std::vector<std::string> phases;  // every journal write, in order
  std::vector<std::string> calls;
  // Maps an operation name to the message it fails with. Names can carry a detail after a colon,
  // such as write:bridge_created or health:4101, so one particular write, process or directory can
  // fail while the others succeed.
  std::map<std::string, std::string> failures;
  std::map<std::string, int> errnos;
  // Whether the activation journal at kInner exists. Archiving clears it together with the
  // preservation journal.
  bool inner_exists = false;
  bool locked = false;
  // Stays true after release, unlike locked. The tests for carried policies use it to prove that
  // the lock was not taken at any time in the run.
  bool ever_locked = false;
  // Selects the road. Left empty, the capture fails and prepare goes on to materialize an observed
  // policy; a value with a path gives preserve_explicit; a value without a path leads to the
  // uninstall receipt.
  std::optional<policy::linuxNativePolicyPreservation> captured;  // none: the capture fails
  std::optional<policy::linuxNativePolicyPendingReceipt> receipt;
  preservation::linuxPolicyPreparationRuntime snapshot = predecessor();
  // What the second and later inspections return. Changing a field here alone makes the
  // predecessor appear to change between the first look and the restart.
  preservation::linuxPolicyPreparationRuntime reinspected = predecessor();
  // The pids reported under host process 4200. Of these, only the one equal to child.PID gets the
  // runtime's description from processFor.
  std::vector<long long> children{4201};
  // The restarted runtime: process 4201 whose parent is 4200, with the same executable path as the
  // predecessor's node. Readiness depends on both parent and executable, and these values also
  // have to agree with observation() and activation().
  readback::linuxPolicyReadbackProcess child{
      4201, 4200, "900", 65534, 65534, "/opt/harbex/runtimes/node/bin/node", {}, ""};
  int socket_missing_polls = 0;  // polls before the socket appears
  std::optional<int> ready_after;
  std::string bridge_read_back;  // empty: as written
  sys::TimePoint now = kStart;
  std::chrono::steady_clock::time_point mono{};
  int sleeps = 0;
  // Time the planner appears to consume. It adds to observation_age, so by default the observation
  // is 1 s old when the policy is about to be published.
  sys::Duration plan_takes = 0s;
  sys::Duration observation_age = 1s;
  std::vector<std::string> directories;

  // Shared entry of most operations. The name is recorded before the lookup, so a failed call
  // still counts as made; tests that count calls rely on this. An errno is used only when the same
  // name also has a message armed.
  std::optional<sys::Error> failure(const std::string& op) {
    calls.push_back(op);
    auto f = failures.find(op);
    if (f == failures.end()) return std::nullopt;
    auto e = errnos.find(op);
    if (e != errnos.end()) return sys::Error::FromErrno(op, f->second, e->second);
    return sys::Error::Format("{}", f->second);
  }

  // The one observation handed out by collect and compared again in plan. It is built from
  // constants on every call, so the comparison proves that the command passed the collected value
  // on unaltered.
  readback::linuxPolicyReadbackObservation observation() const {
    readback::linuxPolicyReadbackObservation o;
    o.DeviceID = "dev-1";
    o.DeviceEpoch = "epoch-1";
    o.RuntimeSessionID = "session-1";
    o.NativeConfigPath = kPolicyPath;
    o.ObservedAt = kStart;
    o.HostPID = 4200;
    o.NodePID = 4201;
    o.HostStart = "899";
    o.NodeStart = "900";
    o.ReportSHA256 = sys::SHA256Hex("report");
    return o;
  }

  // The record of a finished activation. The unit path and hash come from the snapshot, while the
  // main process is the restarted 4200 and not the predecessor's 4100. Bind and detach compare
  // their argument with a fresh copy, so the command must hand the record on without changing a
  // field.
  records::linuxNativePolicyReadbackActivation activation() const {
    records::linuxNativePolicyReadbackActivation a;
    a.TransactionID = "0b5c1f5e-8d4a-4c1e-9f2b-6a7d8e9f0a1b";
    a.LeaseID = "1b5c1f5e-8d4a-4c1e-9f2b-6a7d8e9f0a1b";
    a.Reason = "owner_file_policy_apply";
    a.Service = "harbex-agent.service";
    a.UnitPath = snapshot.UnitPath;
    a.UnitSHA256 = snapshot.UnitSHA256;
    a.DropInPath = "/etc/systemd/system/harbex-agent.service.d/35-harbex-policy-readback.conf";
    a.DropInSHA256 = sys::SHA256Hex("drop-in");
    a.ControlPath = "/var/lib/harbex-native-policy-preservation/standard/hold.json";
    a.ControlSHA256 = sys::SHA256Hex("control");
    a.SocketPath = "/run/harbex-native-policy-readback/standard/readback.sock";
    a.JournalPath = kInner;
    a.MainPID = 4200;
    a.MainStart = "899";
    a.RuntimeUID = 65534;
    a.RuntimeGID = 65533;
    a.Phase = "active_waiting_for_readback_binding";
    return a;
  }

  // Builds the operations table. The lambdas capture this object by pointer, so the FakeHost must
  // stay in place and outlive the returned table. A test may replace single entries before it
  // calls the command, as the root check does with euid.
  preservation::linuxNativePolicyPrepareOps ops() {
    preservation::linuxNativePolicyPrepareOps o;
    o.euid = [] { return uid_t{0}; };
    o.loadConfig = [this]() -> sys::Result<config::AgentConfig> {
      if (auto e = failure("loadConfig")) return std::unexpected(*e);
      config::AgentConfig config;
      config.DeviceID = "dev-1";
      config.Path = "/etc/harbex/agent.json";
      return config;
    };
    o.clock.now = [this] { return now; };
    o.clock.monotonic = [this] { return mono; };
    // Moves both clocks by the requested time instead of waiting. A readiness wait of 450 polls at
    // 100 ms thus advances them by 45 s without delaying the test.
    o.clock.sleep = [this](sys::Duration d, const sys::CancelToken&) {
      ++sleeps;
      mono += d;
      now += d;
      return true;
    };
    o.readJournal = [this](const sys::fs::PlanDirectory& dir, const std::string& name,
                           records::linuxPolicyPreparationJournal& j) -> sys::Status {
      const std::string p = dir.EntryPath(name);
      EXPECT_EQ(p, kJournal);
      if (auto e = failure("readJournal")) return std::unexpected(*e);
      // A missing file is reported as ENOENT, which prepare takes as no earlier attempt. An armed
      // failure has a plain message instead and is returned to the caller, so the two kinds of
      // error must stay distinguishable.
      if (!journal) return std::unexpected(sys::Error::FromErrno("open", p, ENOENT));
      j = *journal;
      return sys::Ok();
    };
    o.writeJournal = [this](const sys::fs::PlanDirectory& dir, const std::string& name,
                            records::linuxPolicyPreparationJournal& j, bool create) -> sys::Status {
      EXPECT_EQ(dir.EntryPath(name), kJournal);
      // The failure name is built from the phase being written, and it is checked before the
      // stored journal is touched. A failed write therefore leaves the previous phase in place, as
      // a failed replacement of the file would.
      if (auto e = failure("write:" + j.Phase)) return std::unexpected(*e);
      // Creating needs an absent journal and replacing needs a present one. With a finalized
      // journal in place, create is true and has_value is true, so the write is refused and the
      // old journal survives.
      if (create == journal.has_value()) return sys::Failf("journal create/replace mismatch");
      if (locked == false) return sys::Failf("journal written without the lock");
      journal = j;
      phases.push_back(j.Phase);
      return sys::Ok();
    };
    o.entryExists = [this](const sys::fs::PlanDirectory& dir,
                           const std::string& name) -> sys::Result<bool> {
      EXPECT_EQ(dir.EntryPath(name), kInner);
      if (auto e = failure("entryExists")) return std::unexpected(*e);
      return inner_exists;
    };
    o.ensureDirectory = [this](const sys::fs::PlanDirectory& parent, const std::string& name,
                               mode_t mode, uid_t uid, gid_t gid) -> sys::Status {
      const std::string d = parent.EntryPath(name);
      // Recorded as path, octal mode and owner, for example "/run/harbex-native-policy-readback
      // 755 0:0", so one list comparison covers order, permissions and ownership. The entry is
      // added even if the operation then fails.
      directories.push_back(fmt::format("{} {:o} {}:{}", d, mode, uid, gid));
      if (auto e = failure("ensureDirectory:" + d)) return std::unexpected(*e);
      return sys::Ok();
    };
    // Holds a copy of ensureDirectory as it stands at this point and fixes the mode at 0700.
    // Socket directories thus land in the same list and fail under the same ensureDirectory name.
    o.ensureSocketDirectory = [ensure = o.ensureDirectory](const sys::fs::PlanDirectory& parent,
                                                           const std::string& name, uid_t uid,
                                                           gid_t gid) {
      return ensure(parent, name, 0700, uid, gid);
    };
    o.lock = [this](const sys::fs::PlanDirectory& dir, const std::string& name)
        -> sys::Result<preservation::linuxPolicyPreparationRelease> {
      EXPECT_EQ(dir.EntryPath(name), std::string(kJournal) + ".lock");
      if (auto e = failure("lock")) return std::unexpected(*e);
      locked = ever_locked = true;
      // The release clears only locked. Since run() checks that flag after the command returns, a
      // path that forgets to let go of the lock fails in every test that uses run(), error paths
      // included.
      return preservation::linuxPolicyPreparationRelease([this] { locked = false; });
    };
    o.archive = [this](const sys::fs::PlanDirectories&, const config::AgentConfig&,
                       const std::string& p) -> sys::Status {
      EXPECT_EQ(p, kJournal);
      // Settling an earlier attempt happens before this run takes the lock, here and in recover.
      // Moving either under the lock would trip these expectations.
      EXPECT_FALSE(locked);
      if (auto e = failure("archive")) return std::unexpected(*e);
      journal.reset();
      inner_exists = false;
      return sys::Ok();
    };
    o.recover = [this]() -> sys::Result<sys::Json> {
      EXPECT_FALSE(locked);
      if (auto e = failure("recover")) return std::unexpected(*e);
      // Needs a journal to be present, as it dereferences it directly. Tests that reach recovery
      // therefore set one first.
      journal->Phase = "recovered_explicit_baseline";
      return sys::Json::object();
    };
    o.capture =
        [this](const sys::fs::PlanDirectories&,
               const config::AgentConfig&) -> sys::Result<policy::linuxNativePolicyPreservation> {
      calls.push_back("capture");
      // This message is not expected in any result: a failed capture is not the end of the command
      // but the start of the materializing road.
      if (!captured) return sys::Failf("capture refused");
      return *captured;
    };
    o.uninstalled = [this](const config::AgentConfig&)
        -> sys::Result<std::optional<policy::linuxNativePolicyPendingReceipt>> {
      if (auto e = failure("uninstalled")) return std::unexpected(*e);
      return receipt;
    };
    o.inspect = [this](const sys::fs::PlanDirectories&, const config::AgentConfig&)
        -> sys::Result<preservation::linuxPolicyPreparationRuntime> {
      if (auto e = failure("inspect")) return std::unexpected(*e);
      // The current call is already in the list, so the count is 1 on the first inspection and the
      // snapshot is returned. The precondition checks made during activation bring it to 2 and 3,
      // and those get reinspected.
      return calls.size() > 0 && std::count(calls.begin(), calls.end(), "inspect") > 1 ? reinspected
                                                                                       : snapshot;
    };
    o.health = [this](const config::AgentConfig&, long long pid) -> sys::Status {
      // The pid is part of the name, so the predecessor's child 4101 and the restarted child 4201
      // can be made unhealthy separately. Failing the first stops prepare before the lock; failing
      // the second keeps it from becoming ready.
      if (auto e = failure("health:" + std::to_string(pid))) return std::unexpected(*e);
      return sys::Ok();
    };
    o.candidate = [this](const sys::fs::PlanDirectories&)
        -> sys::Result<preservation::linuxPolicyPreparationCandidate> {
      if (auto e = failure("candidate")) return std::unexpected(*e);
      return preservation::linuxPolicyPreparationCandidate{
          "/opt/harbex/releases/b/dist/src/native-file-policy.js",
          sys::SHA256Hex("candidate host")};
    };
    o.activate = [this](const sys::fs::PlanDirectories&,
                        const readback::linuxNativePolicyReadbackActivationOps& aops,
                        const records::linuxNativePolicyReadbackActivationPlan& plan)
        -> sys::Result<records::linuxNativePolicyReadbackActivation> {
      if (auto e = failure("activate")) return std::unexpected(*e);
      EXPECT_TRUE(locked);
      // Stored before the preconditions run, so the plan can be inspected even if one of them
      // refuses.
      last_plan = plan;
      // Calls the precondition at both points an activation passes through, before changing
      // anything and before the restart. A refusal leaves here as the activation's own error,
      // which is how a changed predecessor ends in activation_recovery_required.
      HX_TRY(aops.precondition("before-mutation", plan));
      HX_TRY(aops.precondition("before-restart", plan));
      EXPECT_FALSE(aops.retiredProcesses);
      return activation();
    };
    o.socketIdentity = [this](const sys::fs::PlanDirectory& dir, const std::string& name,
                              uid_t uid) -> sys::Result<readback::linuxPolicyReadbackSocketID> {
      const std::string p = dir.EntryPath(name);
      EXPECT_EQ(p, activation().SocketPath);
      EXPECT_EQ(uid, 65534u);
      // Counts down one miss per poll with ENOENT, then the socket exists. Seven misses therefore
      // cost seven sleeps before the run goes on.
      if (socket_missing_polls > 0) {
        --socket_missing_polls;
        return std::unexpected(sys::Error::FromErrno("lstat", p, ENOENT));
      }
      return readback::linuxPolicyReadbackSocketID{1, 2, 3, 4};
    };
    o.childPIDs = [this](long long pid) -> sys::Result<std::vector<long long>> {
      EXPECT_EQ(pid, 4200);
      return children;
    };
    o.processFor = [this](long long pid) -> sys::Result<readback::linuxPolicyReadbackProcess> {
      if (pid == child.PID) return child;
      // Any other pid gets a copy of the child with a different pid and executable. It still has
      // the right parent, so only the executable tells it apart from the runtime.
      readback::linuxPolicyReadbackProcess other = child;
      other.PID = pid;
      other.Executable = "/usr/bin/sleep";
      return other;
    };
    o.collect = [this](const sys::fs::PlanDirectories&,
                       const readback::linuxPolicyReadbackBinding& b)
        -> sys::Result<readback::linuxPolicyReadbackObservation> {
      if (auto e = failure("collect")) return std::unexpected(*e);
      last_binding = b;
      // Sets the clock rather than adding to it, so time spent polling for readiness does not
      // count towards the age. After this the observation is exactly observation_age old.
      now = kStart + observation_age;
      return observation();
    };
    o.bind = [this](const sys::fs::PlanDirectories&,
                    const readback::linuxNativePolicyReadbackActivationOps&,
                    const records::linuxNativePolicyReadbackActivation& a) -> sys::Status {
      EXPECT_EQ(a, activation());
      if (auto e = failure("bind")) return std::unexpected(*e);
      return sys::Ok();
    };
    o.detach = [this](const sys::fs::PlanDirectories&, const std::string& unit_sha,
                      const readback::linuxNativePolicyReadbackActivationOps&,
                      const records::linuxNativePolicyReadbackActivation& a) -> sys::Status {
      EXPECT_EQ(unit_sha, snapshot.UnitSHA256);
      EXPECT_EQ(a, activation());
      if (auto e = failure("detach")) return std::unexpected(*e);
      return sys::Ok();
    };
    o.plan = [this](const std::string& node, const std::string& planner, sys::TimePoint at,
                    const readback::linuxPolicyReadbackObservation& obs)
        -> sys::Result<preservation::linuxObservedPolicyPlan> {
      EXPECT_EQ(node, snapshot.NodePath);
      EXPECT_EQ(planner, "/opt/harbex/releases/b/dist/src/native-file-policy.js");
      // The planning time must be the current clock value. It is compared before the clock
      // advances by plan_takes, so the time is read at the start of planning.
      EXPECT_EQ(at, now);
      EXPECT_EQ(obs, observation());
      if (auto e = failure("plan")) return std::unexpected(*e);
      now += plan_takes;
      preservation::linuxObservedPolicyPlan plan;
      plan.Action = "materialize_observed";
      plan.Bytes = kPolicyBytes;
      plan.AfterHash = sys::SHA256Hex(kPolicyBytes);
      plan.ScopeFingerprint = std::string(64, 'a');
      return plan;
    };
    o.stillMatches = [this](const readback::linuxPolicyReadbackObservation&) -> sys::Status {
      // Counts the earlier calls under both names, before this one is recorded. The first call
      // sees 0 and answers as stillMatches, the check before the policy is published; the next
      // sees 1 and answers as stillMatches:2, the check between policy and bridge.
      const int n = static_cast<int>(std::count(calls.begin(), calls.end(), "stillMatches")) +
                    static_cast<int>(std::count(calls.begin(), calls.end(), "stillMatches:2"));
      if (auto e = failure(n == 0 ? "stillMatches" : "stillMatches:2")) return std::unexpected(*e);
      return sys::Ok();
    };
    o.judgeDestination = [this](const std::string& p, long long uid,
                                const std::string& config_dir) -> sys::Status {
      EXPECT_EQ(p, kPolicyPath);
      EXPECT_EQ(uid, 65534);
      EXPECT_EQ(config_dir, "/etc/harbex");
      if (auto e = failure("judgeDestination")) return std::unexpected(*e);
      return sys::Ok();
    };
    o.createPolicy = [this](const std::string& p, std::string_view bytes, long long uid,
                            const std::string& config_dir) -> sys::Result<sys::fs::FileInfo> {
      EXPECT_EQ(p, kPolicyPath);
      EXPECT_EQ(bytes, kPolicyBytes);
      EXPECT_EQ(uid, 65534);
      EXPECT_EQ(config_dir, "/etc/harbex");
      if (auto e = failure("createPolicy")) return std::unexpected(*e);
      return sys::fs::FileInfo{};
    };
    o.bridgeText = [](const std::string& p) { return "[Service]\nEnvironment=\"X=" + p + "\"\n"; };
    o.createBridge = [this](const sys::fs::PlanDirectory& dir, const std::string& name,
                            std::string_view bytes) -> sys::Status {
      EXPECT_EQ(dir.EntryPath(name), kBridge);
      if (auto e = failure("createBridge")) return std::unexpected(*e);
      // Copied into a string because the view does not own its bytes, and readBridge returns them
      // later.
      written_bridge = std::string(bytes);
      return sys::Ok();
    };
    o.readBridge =
        [this](const sys::fs::PlanDirectory& dir,
               const std::string& name) -> sys::Result<records::linuxPolicyActivationFileRead> {
      const std::string p = dir.EntryPath(name);
      if (auto e = failure("readBridge")) return std::unexpected(*e);
      records::linuxPolicyActivationFileRead read;
      // Normally gives back what was written. A non-empty override stands for a bridge whose
      // content differs from the written one.
      read.bytes = bridge_read_back.empty() ? written_bridge : bridge_read_back;
      // A regular file with mode 0644 and a single link, the shape that the successful run
      // accepts. The inode 99 is arbitrary but must reappear in the journal's bridge record, which
      // shows that the record comes from reading back and not from writing.
      read.info.mode = S_IFREG | 0644;
      read.info.nlink = 1;
      read.info.dev = 8;
      read.info.ino = 99;
      (void)p;
      return read;
    };
    o.preflight = [this](const sys::fs::PlanDirectories&) -> sys::Status {
      // The final check still runs under the lock, after materialized_held has been written. Its
      // failure therefore returns an error while the journal already says held.
      EXPECT_TRUE(locked);
      if (auto e = failure("preflight")) return std::unexpected(*e);
      return sys::Ok();
    };
    return o;
  }

  // Runs the command with a fresh table and checks that the lock is gone, whether the result is a
  // document or an error. Tests that alter the table call the command directly and do not get this
  // check.
  sys::Result<sys::Json> run() {
    auto result = preservation::LinuxNativePolicyPrepareWithOps(ops());
    EXPECT_FALSE(locked) << "the preservation lock outlived the command";
    return result;
  }
  std::string lastPhase() const { return journal ? journal->Phase : "<none>"; }

  records::linuxNativePolicyReadbackActivationPlan last_plan;
  readback::linuxPolicyReadbackBinding last_binding;
  std::string written_bridge;
};

// Turns a result into one comparable string, the encoded document on success and the message on
// failure. An unexpected error then shows its text in the failed comparison.
std::string document(const sys::Result<sys::Json>& r) {
  return r ? sys::EncodeIndent(*r) : r.error().Message();
}

records::linuxPolicyPreparationJournal journalAt(const std::string& phase) {
  records::linuxPolicyPreparationJournal j;
  j.Schema = std::string(records::kLinuxPolicyPreparationJournalSchema);
  j.Phase = phase;
  return j;
}

// Setting just the path is enough for prepare to treat the predecessor's policy as explicit, which
// ends the run before any directory, lock or journal is touched.
policy::linuxNativePolicyPreservation explicitPolicy() {
  policy::linuxNativePolicyPreservation p;
  p.path = kPolicyPath;
  return p;
}

TEST(PrepareDocuments, AreWrittenByteForByte) {
  // The expected text fixes the sorted key order, the two-space indent and the final newline, so a
  // change in the encoder shows here even when the data is the same.
  EXPECT_EQ(sys::EncodeIndent(preservation::linuxPolicyPreserveExplicitDocument("dev-1")),
            "{\n  \"device_id\": \"dev-1\",\n  \"schema\": 1,\n  \"status\": "
            "\"preserve_explicit\"\n}\n");
  const policy::linuxNativePolicyPendingReceipt receipt{
      "dev-2", "/etc/harbex/p.json", std::string(64, 'b'), std::string(64, 'c'), "e-7"};
  EXPECT_EQ(sys::EncodeIndent(preservation::linuxPolicyPreserveReceiptDocument(receipt)),
            "{\n  \"after_hash\": \"" + std::string(64, 'b') +
                "\",\n  \"config_path\": \"/etc/harbex/p.json\",\n  \"device_epoch\": \"e-7\",\n  "
                "\"device_id\": \"dev-2\",\n  \"schema\": 1,\n  \"scope_fingerprint\": \"" +
                std::string(64, 'c') + "\",\n  \"status\": \"preserve_uninstalled_receipt\"\n}\n");
  records::linuxPolicyPreparationJournal j = journalAt("materialized_held");
  j.PolicyPath = "/etc/harbex/<p>.json";
  j.PolicyHash = std::string(64, 'd');
  j.ScopeFingerprint = std::string(64, 'e');
  // The journal holds another device id than the argument. The output must show dev-1, which
  // proves that the id is taken from the argument.
  j.DeviceID = "not-the-configuration's";
  EXPECT_EQ(sys::EncodeIndent(preservation::linuxPolicyMaterializedHeldDocument("dev-1", j)),
            "{\n  \"after_hash\": \"" + std::string(64, 'd') +
                "\",\n  \"config_path\": \"/etc/harbex/\\u003cp\\u003e.json\",\n  \"device_id\": "
                "\"dev-1\",\n  \"schema\": 1,\n  \"scope_fingerprint\": \"" +
                std::string(64, 'e') + "\",\n  \"status\": \"materialized_held\"\n}\n");
}

TEST(Prepare, RequiresRootBeforeAnythingElse) {
  FakeHost host;
  auto ops = host.ops();
  // Replaces one entry of the table, which is why the command is called directly here. The empty
  // call list then shows that not even the configuration was loaded.
  ops.euid = [] { return uid_t{1000}; };
  auto r = preservation::LinuxNativePolicyPrepareWithOps(ops);
  EXPECT_EQ(document(r), "native policy preservation preparation requires root");
  EXPECT_TRUE(host.calls.empty());
}

TEST(Prepare, AConfigurationErrorIsReturnedUnchanged) {
  FakeHost host;
  host.failures["loadConfig"] = "config unreadable";
  EXPECT_EQ(document(host.run()), "config unreadable");
}

TEST(Prepare, AnExplicitPredecessorPolicyIsCarriedWithoutTouchingAnything) {
  FakeHost host;
  host.captured = explicitPolicy();
  EXPECT_EQ(document(host.run()),
            sys::EncodeIndent(preservation::linuxPolicyPreserveExplicitDocument("dev-1")));
  EXPECT_TRUE(host.directories.empty());
  EXPECT_FALSE(host.ever_locked);
  EXPECT_FALSE(host.journal);
}

TEST(Prepare, WithoutAPredecessorServiceTheUninstallReceiptIsCarried) {
  FakeHost host;
  host.captured = policy::linuxNativePolicyPreservation{};
  host.receipt = policy::linuxNativePolicyPendingReceipt{"dev-1", kPolicyPath, std::string(64, 'b'),
                                                         std::string(64, 'c'), "e-1"};
  EXPECT_EQ(document(host.run()),
            sys::EncodeIndent(preservation::linuxPolicyPreserveReceiptDocument(*host.receipt)));
  EXPECT_FALSE(host.ever_locked);

  // Neither a policy path nor a receipt: an enrolled device whose policy cannot be verified is
  // refused, and prepare does not go on to observe a running service.
  FakeHost none;
  none.captured = policy::linuxNativePolicyPreservation{};
  EXPECT_EQ(document(none.run()),
            "native policy preservation unavailable: existing enrollment without a verified "
            "predecessor policy requires reconciliation");

  FakeHost broken;
  broken.captured = policy::linuxNativePolicyPreservation{};
  broken.failures["uninstalled"] =
      "native policy lifecycle is not at the uninstalled preflight "
      "boundary";
  EXPECT_EQ(document(broken.run()),
            "native policy lifecycle is not at the uninstalled preflight boundary");
}

// What an earlier attempt left, and what prepare then does: archive and go on, go on, or recover
// and stop.
TEST(Prepare, SettlesWhatAnEarlierAttemptLeft) {
  // Despite its name, this is the preserve_explicit document. An explicit policy makes every run
  // that gets past settling stop at once, so this text means that prepare went on, and the other
  // means that it recovered and stopped.
  const std::string held =
      sys::EncodeIndent(preservation::linuxPolicyPreserveExplicitDocument("dev-1"));
  const std::string recovered =
      "previous preservation attempt recovered; retry is a separate installer invocation";
  struct Case {
    std::optional<std::string> phase;
    bool inner;
    std::string want;
    // Finalized and recovered_explicit_baseline need no settling, even with an activation journal
    // left over. An absent journal is archived only if the activation journal exists, and
    // activation_recovered is archived either way. The remaining phases, an unknown one included,
    // lead to recovery.
    std::vector<std::string> settled;  // the settling operations called
  } cases[] = {
      {std::nullopt, false, held, {}},
      {std::nullopt, true, held, {"archive"}},
      {"activation_recovered", false, held, {"archive"}},
      {"activation_recovered", true, held, {"archive"}},
      {"finalized", false, held, {}},
      {"recovered_explicit_baseline", true, held, {}},
      {"activation_pending", false, recovered, {"recover"}},
      {"activation_recovery_required", false, recovered, {"recover"}},
      {"readback_pending", false, recovered, {"recover"}},
      {"readback_readiness_hold", false, recovered, {"recover"}},
      {"readback_verification_hold", false, recovered, {"recover"}},
      {"policy_create_intent", false, recovered, {"recover"}},
      {"policy_materialized", false, recovered, {"recover"}},
      {"bridge_create_intent", false, recovered, {"recover"}},
      {"bridge_created", false, recovered, {"recover"}},
      {"materialized_held", false, recovered, {"recover"}},
      {"bridge_remove_intent", false, recovered, {"recover"}},
      {"recovery_restart_intent", false, recovered, {"recover"}},
      {"something_unknown", false, recovered, {"recover"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phase.value_or("<no journal>") + (c.inner ? " +inner" : ""));
    FakeHost host;
    if (c.phase) host.journal = journalAt(*c.phase);
    host.inner_exists = c.inner;
    host.captured = explicitPolicy();
    EXPECT_EQ(document(host.run()), c.want);
    std::vector<std::string> settled;
    for (const std::string& call : host.calls) {
      if (call == "archive" || call == "recover") settled.push_back(call);
    }
    EXPECT_EQ(settled, c.settled);
    // Capture must run once when prepare goes on and not at all after a recovery, since recovery
    // ends the invocation and the retry is a separate one.
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "capture"), c.want == held ? 1 : 0);
  }
}

TEST(Prepare, SettlingErrorsAreReturnedUnchanged) {
  struct Case {
    std::optional<std::string> phase;
    bool inner;
    std::string fail;
  } cases[] = {
      {std::nullopt, false, "readJournal"},    {std::nullopt, false, "entryExists"},
      {std::nullopt, true, "archive"},         {"activation_recovered", false, "archive"},
      {"materialized_held", false, "recover"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    FakeHost host;
    if (c.phase) host.journal = journalAt(*c.phase);
    host.inner_exists = c.inner;
    host.captured = explicitPolicy();
    host.failures[c.fail] = "settling failed: " + c.fail;
    EXPECT_EQ(document(host.run()), "settling failed: " + c.fail);
  }
}

TEST(Prepare, AFinishedJournalWhoseCaptureNowFailsStopsAtTheJournalCreate) {
  FakeHost host;
  // No capture is set, so the run takes the materializing road with an old journal still in place.
  // It gets as far as the first journal write, which insists on creating the file, and so the
  // finished record is not overwritten.
  host.journal = journalAt("finalized");
  EXPECT_EQ(document(host.run()),
            "preservation journal already exists or cannot be protected; recovery required");
  EXPECT_EQ(host.lastPhase(), "finalized");
}

TEST(Prepare, MaterializesTheObservedPolicyAndEndsHeld) {
  FakeHost host;
  auto r = host.run();
  ASSERT_TRUE(r) << r.error().Message();
  // Each create_intent is written before the file it announces and followed by a phase that
  // confirms it. After an interruption, the journal therefore says whether a file may exist
  // already or is known to.
  EXPECT_EQ(host.phases, (std::vector<std::string>{"activation_pending", "readback_pending",
                                                   "policy_create_intent", "policy_materialized",
                                                   "bridge_create_intent", "bridge_created",
                                                   "materialized_held"}));
  ASSERT_TRUE(host.journal);
  const records::linuxPolicyPreparationJournal& j = *host.journal;
  EXPECT_EQ(sys::EncodeIndent(*r),
            sys::EncodeIndent(preservation::linuxPolicyMaterializedHeldDocument("dev-1", j)));
  EXPECT_EQ(j.Schema, "harbex.native-file-policy-preservation.v1");
  EXPECT_EQ(j.DeviceID, "dev-1");
  EXPECT_EQ(j.EnrollmentPath, "/etc/harbex/agent.json");
  EXPECT_EQ(j.CandidateHostHash, sys::SHA256Hex("candidate host"));
  EXPECT_EQ(j.UnitPath, host.snapshot.UnitPath);
  EXPECT_EQ(j.OriginalUnitHash, host.snapshot.UnitSHA256);
  EXPECT_EQ(j.OriginalUnit, host.snapshot.UnitBytes);
  EXPECT_EQ(j.OriginalGoHash, host.snapshot.HostSHA256);
  EXPECT_EQ(j.RuntimeUID, 65534);
  EXPECT_EQ(j.RuntimeGID, 65533);
  EXPECT_EQ(j.PolicyPath, kPolicyPath);
  EXPECT_EQ(j.PolicyHash, sys::SHA256Hex(kPolicyBytes));
  EXPECT_EQ(j.PolicyBytes, kPolicyBytes);
  EXPECT_EQ(j.ScopeFingerprint, std::string(64, 'a'));
  EXPECT_EQ(j.ObservedEpoch, "epoch-1");
  EXPECT_EQ(j.ObservedSession, "session-1");
  EXPECT_EQ(j.ObservedAt, "2030-01-01T00:00:00Z");
  EXPECT_EQ(j.ReportHash, sys::SHA256Hex("report"));
  EXPECT_EQ(j.ObservedGoPID, 4200);
  EXPECT_EQ(j.ObservedGoStart, "899");
  EXPECT_EQ(j.ObservedNodePID, 4201);
  EXPECT_EQ(j.ObservedNodeStart, "900");
  EXPECT_EQ(j.Activation, host.activation());
  // This road leaves the prepared unit unset; the journal keeps just the original unit and its
  // hash.
  EXPECT_FALSE(j.PreparedUnit);
  EXPECT_EQ(j.PreparedUnitHash, "");
  // The bridge as read back.
  EXPECT_EQ(host.written_bridge, "[Service]\nEnvironment=\"X=" + std::string(kPolicyPath) + "\"\n");
  EXPECT_EQ(j.Bridge.Path, kBridge);
  EXPECT_TRUE(j.Bridge.Present);
  EXPECT_EQ(j.Bridge.SHA256, sys::SHA256Hex(host.written_bridge));
  EXPECT_EQ(j.Bridge.Data, host.written_bridge);
  EXPECT_EQ(j.Bridge.Inode, 99u);
  // The six directories, in order, with their owners.
  EXPECT_EQ(host.directories,
            (std::vector<std::string>{
                "/var/lib/harbex-native-policy-preservation 755 0:0",
                "/var/lib/harbex-native-policy-preservation/standard 755 0:0",
                "/var/lib/harbex-native-policy-preservation/standard/private 700 0:0",
                "/run/harbex-native-policy-readback 755 0:0",
                "/run/harbex-native-policy-readback/standard 700 65534:65533",
                "/etc/systemd/system/harbex-agent.service.d 755 0:0"}));
  // The activation plan.
  const records::linuxNativePolicyReadbackActivationPlan& p = host.last_plan;
  EXPECT_EQ(p.Service, "harbex-agent.service");
  EXPECT_EQ(p.UnitPath, host.snapshot.UnitPath);
  EXPECT_EQ(p.UnitSHA256, host.snapshot.UnitSHA256);
  EXPECT_EQ(p.DropInPath,
            "/etc/systemd/system/harbex-agent.service.d/35-harbex-policy-readback.conf");
  EXPECT_EQ(p.ControlDir, "/var/lib/harbex-native-policy-preservation/standard");
  EXPECT_EQ(p.ControlPath, "/var/lib/harbex-native-policy-preservation/standard/hold.json");
  EXPECT_EQ(p.SocketDir, "/run/harbex-native-policy-readback/standard");
  EXPECT_EQ(p.SocketPath, "/run/harbex-native-policy-readback/standard/readback.sock");
  EXPECT_EQ(p.JournalPath, kInner);
  // The plan names the predecessor's process, 4100 started at 777, because that is what the
  // activation must replace. The binding further down names 4200, the process that came up after
  // it.
  EXPECT_EQ(p.MainPID, 4100);
  EXPECT_EQ(p.MainStart, "777");
  EXPECT_EQ(p.RuntimeUID, 65534);
  EXPECT_EQ(p.RuntimeGID, 65533);
  EXPECT_EQ(p.OwnerUID, 0);
  EXPECT_EQ(p.OwnerGID, 0);
  // The readback binding: the activation record's, the configuration's and the snapshot's.
  const readback::linuxPolicyReadbackBinding& b = host.last_binding;
  const records::linuxNativePolicyReadbackActivation a = host.activation();
  EXPECT_EQ(b.Service, a.Service);
  EXPECT_EQ(b.DropInSHA256, a.DropInSHA256);
  EXPECT_EQ(b.ControlSHA256, a.ControlSHA256);
  EXPECT_EQ(b.LeaseID, a.LeaseID);
  EXPECT_EQ(b.Reason, "owner_file_policy_apply");
  EXPECT_EQ(b.MainPID, 4200);
  EXPECT_EQ(b.MainStart, "899");
  EXPECT_EQ(b.DeviceID, "dev-1");
  EXPECT_EQ(b.HostPath, host.snapshot.HostPath);
  EXPECT_EQ(b.NodePath, host.snapshot.NodePath);
  EXPECT_EQ(b.ReleaseEntry, host.snapshot.EntryResolved);
  EXPECT_EQ(b.ReleaseSHA256, host.snapshot.EntrySHA256);
  EXPECT_EQ(b.EntryArg, host.snapshot.Entry);
  EXPECT_EQ(b.CurrentTargetSHA256, host.snapshot.CurrentTargetSHA256);
  EXPECT_EQ(b.RuntimeUID, 65534);
  // The binding carries no config path, device epoch or expected policy. The path and the epoch
  // arrive with the observation itself.
  EXPECT_EQ(b.NativeConfigPath, "");
  EXPECT_EQ(b.DeviceEpoch, "");
  EXPECT_FALSE(b.ExpectedPolicy);
}

// Each way a step fails, and the phase the journal is left in: nothing is undone.
TEST(Prepare, EachFailureLeavesItsPhase) {
  struct Case {
    std::string fail;
    std::string want;   // the message
    std::string phase;  // the journal's phase after it
  } cases[] = {
      {"inspect", "inspect failed", "<none>"},
      {"health:4101", "health:4101 failed", "<none>"},
      {"candidate", "candidate failed", "<none>"},
      {"ensureDirectory:/var/lib/harbex-native-policy-preservation/standard/private",
       "ensureDirectory:/var/lib/harbex-native-policy-preservation/standard/private failed",
       "<none>"},
      {"ensureDirectory:/etc/systemd/system/harbex-agent.service.d",
       "ensureDirectory:/etc/systemd/system/harbex-agent.service.d failed", "<none>"},
      {"lock", "lock failed", "<none>"},
      {"write:activation_pending",
       "preservation journal already exists or cannot be protected; recovery required", "<none>"},
      {"activate", "activate failed", "activation_recovery_required"},
      {"write:readback_pending", "write:readback_pending failed", "activation_pending"},
      {"collect", "collect failed", "readback_verification_hold"},
      {"bind", "bind failed", "readback_pending"},
      {"plan", "plan failed", "readback_pending"},
      // A destination the file may never be created at leaves no intent to create it.
      {"judgeDestination", "judgeDestination failed", "readback_pending"},
      {"write:policy_create_intent", "write:policy_create_intent failed", "readback_pending"},
      {"stillMatches", "native predecessor changed before policy publication; recovery HOLD",
       "policy_create_intent"},
      {"createPolicy", "createPolicy failed", "policy_create_intent"},
      {"write:policy_materialized", "write:policy_materialized failed", "policy_create_intent"},
      {"stillMatches:2", "stillMatches:2 failed", "policy_materialized"},
      {"write:bridge_create_intent", "write:bridge_create_intent failed", "policy_materialized"},
      {"createBridge", "createBridge failed", "bridge_create_intent"},
      {"readBridge", "preservation bridge publication is ambiguous", "bridge_create_intent"},
      {"write:bridge_created", "write:bridge_created failed", "bridge_create_intent"},
      {"detach", "detach failed", "bridge_created"},
      {"write:materialized_held", "write:materialized_held failed", "bridge_created"},
      {"preflight", "preflight failed", "materialized_held"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    FakeHost host;
    // No capture is set, so each case runs the full road up to its armed step. Most messages pass
    // through unchanged, while a few steps replace them, such as the first journal write, the
    // first stillMatches and readBridge.
    host.failures[c.fail] = c.fail + " failed";
    EXPECT_EQ(document(host.run()), c.want);
    // The phase is the last one written successfully. When write:bridge_created fails, for
    // instance, the journal still says bridge_create_intent. Activate and collect differ, as their
    // failure writes a hold phase of its own.
    EXPECT_EQ(host.lastPhase(), c.phase);
    // Counts attempts, not successes: the createPolicy case itself is included, as the name is
    // recorded before the failure is returned.
    const bool created = std::count(host.calls.begin(), host.calls.end(), "createPolicy") > 0;
    // Publication is expected once the road has got past the intent and the first stillMatches.
    // The phase alone cannot decide this, because policy_create_intent is also where a refused
    // stillMatches leaves the journal, so that case is excluded by name.
    EXPECT_EQ(created, c.phase != "<none>" && c.phase != "activation_recovery_required" &&
                           c.phase != "activation_pending" && c.phase != "readback_pending" &&
                           c.phase != "readback_verification_hold" && c.fail != "stillMatches" &&
                           c.fail != "write:policy_create_intent" && c.fail != "judgeDestination");
  }
}

TEST(Prepare, AHoldPhaseWriteFailureStillReturnsTheStepsError) {
  for (const std::string step : {"activate", "collect"}) {
    SCOPED_TRACE(step);
    FakeHost host;
    // Two failures are armed, the step's and that of the write which would record its hold phase.
    // The caller must see the first, since "disk full" would hide why the attempt stopped.
    host.failures[step] = step + " failed";
    host.failures[step == "activate" ? "write:activation_recovery_required"
                                     : "write:readback_verification_hold"] = "disk full";
    EXPECT_EQ(document(host.run()), step + " failed");
  }
}

TEST(Prepare, ABridgeThatDoesNotReadBackAsWrittenIsAmbiguous) {
  FakeHost host;
  host.bridge_read_back = "[Service]\nEnvironment=\"HARBEX_NATIVE_CONFIG=/elsewhere\"\n";
  EXPECT_EQ(document(host.run()), "preservation bridge publication is ambiguous");
  EXPECT_EQ(host.lastPhase(), "bridge_create_intent");
  EXPECT_EQ(host.journal->Bridge.Path, kBridge);
  // The intent already holds the path and the hash of the text to be written, but not the
  // presence. A later recovery can thus compare whatever lies at that path with the hash, while
  // nothing claims that the bridge was confirmed.
  EXPECT_FALSE(host.journal->Bridge.Present);
  EXPECT_EQ(host.journal->Bridge.SHA256, sys::SHA256Hex(host.written_bridge));
}

// A planner slow enough that the observation is 5 s old by the time it could be published.
TEST(Prepare, AStaleObservationIsNotPublished) {
  for (sys::Duration takes : {sys::Duration(4s), sys::Duration(5s), sys::Duration(30s)}) {
    FakeHost host;
    host.plan_takes = takes;
    // With no initial age, the age at publication equals the planner's time. At 4 s the policy is
    // published; at exactly 5 s it is refused, so the limit itself counts as stale, and 30 s is
    // well beyond it.
    host.observation_age = 0s;
    auto r = host.run();
    if (takes < 5s) {
      EXPECT_TRUE(r);
      continue;
    }
    EXPECT_EQ(document(r), "native predecessor changed before policy publication; recovery HOLD");
    // The intent is written before the age is checked, so the journal keeps policy_create_intent
    // although no attempt was made to create the file.
    EXPECT_EQ(host.lastPhase(), "policy_create_intent");
    EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), "createPolicy"), 0);
  }
}

TEST(Prepare, ReadinessWaitsForTheSocketAndAHealthyRuntimeChild) {
  FakeHost host;
  host.socket_missing_polls = 7;
  auto r = host.run();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(host.sleeps, 7);

  // Children that are not the restarted runtime are passed over.
  FakeHost picky;
  // The unrelated process 4300 comes first, so the search has to continue past a child that does
  // not match and not judge by the first entry.
  picky.children = {4300, 4201};
  EXPECT_TRUE(picky.run());

  for (const std::string bad : {"parent", "executable", "health"}) {
    SCOPED_TRACE(bad);
    FakeHost never;
    // Each variant spoils one condition and leaves the others as they were: a parent other than
    // 4200, an executable other than the snapshot's node path, or a failing health check. None of
    // them ends the wait early, so all use up the full polling time and stop before anything is
    // collected.
    if (bad == "parent") never.child.PPID = 1;
    if (bad == "executable") never.child.Executable = "/usr/bin/node";
    if (bad == "health") never.failures["health:4201"] = "runtime not idle";
    EXPECT_EQ(document(never.run()),
              "activated predecessor did not become ready; protected recovery required");
    EXPECT_EQ(never.lastPhase(), "readback_readiness_hold");
    EXPECT_EQ(never.sleeps, 450);  // 45 s in 100 ms polls
    EXPECT_EQ(std::count(never.calls.begin(), never.calls.end(), "collect"), 0);
  }
}

TEST(Prepare, ThePreconditionRefusesAChangedOrUnhealthyPredecessor) {
  using Field = void (*)(preservation::linuxPolicyPreparationRuntime&);
  const std::pair<const char*, Field> changes[] = {
      {"UnitSHA256", [](preservation::linuxPolicyPreparationRuntime& s) { s.UnitSHA256 = "x"; }},
      {"HostPID", [](preservation::linuxPolicyPreparationRuntime& s) { s.HostPID++; }},
      {"NodePID", [](preservation::linuxPolicyPreparationRuntime& s) { s.NodePID++; }},
      {"HostStart", [](preservation::linuxPolicyPreparationRuntime& s) { s.HostStart = "1"; }},
      {"NodeStart", [](preservation::linuxPolicyPreparationRuntime& s) { s.NodeStart = "1"; }},
      {"HostSHA256", [](preservation::linuxPolicyPreparationRuntime& s) { s.HostSHA256 = "x"; }},
      {"NodeSHA256", [](preservation::linuxPolicyPreparationRuntime& s) { s.NodeSHA256 = "x"; }},
      {"EntrySHA256", [](preservation::linuxPolicyPreparationRuntime& s) { s.EntrySHA256 = "x"; }},
      {"CurrentTargetSHA256",
       [](preservation::linuxPolicyPreparationRuntime& s) { s.CurrentTargetSHA256 = "x"; }},
  };
  // One identity field differs per run, so a field dropped from the comparison fails under its own
  // name. The first inspection still returns the untouched snapshot, and the difference appears
  // when the activation calls the precondition.
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    FakeHost host;
    change(host.reinspected);
    EXPECT_EQ(document(host.run()), "predecessor identity changed before maintenance restart");
    EXPECT_EQ(host.lastPhase(), "activation_recovery_required");
  }

  // What the guard does not compare may change; the new runtime child must be healthy.
  FakeHost moved;
  // The control group is outside the compared identity, so a change there must not stop the run.
  moved.reinspected.Cgroup = "0::/other";
  EXPECT_TRUE(moved.run());
  FakeHost unhealthy;
  unhealthy.reinspected.NodePID = unhealthy.snapshot.NodePID;
  unhealthy.failures["health:4101"] = "runtime not idle";
  auto ops = unhealthy.ops();
  config::AgentConfig config;
  // Called directly because a whole run would fail sooner: the same health check of 4101 is made
  // before the lock, and the precondition would not be reached. The same holds for the failing
  // inspection below.
  auto refused = preservation::linuxPolicyPreparePrecondition(ops, sys::fs::PlanDirectories(),
                                                              config, unhealthy.snapshot);
  EXPECT_EQ(refused ? "ok" : refused.error().Message(), "runtime not idle");
  FakeHost gone;
  gone.failures["inspect"] = "unit not active";
  auto gone_ops = gone.ops();
  auto gone_refused = preservation::linuxPolicyPreparePrecondition(
      gone_ops, sys::fs::PlanDirectories(), config, gone.snapshot);
  EXPECT_EQ(gone_refused ? "ok" : gone_refused.error().Message(), "unit not active");
}

}  // namespace
}  // namespace harbex::host
