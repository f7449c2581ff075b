// The cut-over proof over a world of fakes: a settled attestation, the unit's five properties,
// a main process with one runtime child, their environment blocks, the image digest, the policy
// file and the health check. Each refusal is one change from the passing world.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "host/preservation/finish.hpp"
#include "host/records/preparation.hpp"
#include "sys/crypto.hpp"

namespace harbex::host {
namespace {

// The unit, both process environments and the journal all name this path, so a case needs to
// change only one of them to create a mismatch.
constexpr const char* kPolicyPath = "/etc/harbex/policy.json";
// Its hash goes into the journal and its text comes back from the policy operation, so the two
// agree until a case edits the text.
constexpr const char* kCutoverPolicy = R"({"allowedDirectories":[]})";
constexpr const char* kCutoverHost = "/opt/harbex/agent/releases/y/harbex-agent";
constexpr const char* kUnit = "/etc/systemd/system/harbex-agent.service";

// The constructor fills in a world that passes; a case then changes it. The operations from ops()
// read these fields when called, not when built, so they see later changes too, but the World must
// outlive them.
struct World {
  // Digest of a short text, not of a real binary. The active release, the desired release and
  // image_sha all start out with it.
  std::string expected = sys::SHA256Hex("candidate host");
  release::LinuxRuntimeAttestation attestation;
  systemd::UnitProperties props;
  std::map<long long, readback::linuxPolicyReadbackProcess> processes;
  // The start a process shows on its second read (changed during the check), when set.
  std::map<long long, std::string> restarted;
  // Raw environment blocks by process ID, with a NUL byte ending each entry. A missing key makes
  // the read fail.
  std::map<long long, std::string> environ;
  std::vector<long long> children = {201};
  std::string image_sha;
  std::string policy = kCutoverPolicy;
  bool healthy = true;
  records::linuxPolicyPreparationJournal journal;
  config::AgentConfig config;

  World() {
    release::HostReleaseRecord release{9, "2.0.0", expected, kCutoverHost, ""};
    // Active and Desired start as equal copies, as the settled state needs; clearing Active or
    // giving Desired another Sequence is refused.
    attestation.Active = release;
    attestation.Desired = release;
    props = {{"LoadState", "loaded"},
             {"ActiveState", "active"},
             {"MainPID", "200"},
             {"FragmentPath", kUnit},
             {"Environment", std::string("HOME=/root HARBEX_NATIVE_CONFIG=") + kPolicyPath}};
    readback::linuxPolicyReadbackProcess main{200,          1,  "900",         999, 999,
                                              kCutoverHost, {}, "0::/harbex\n"};
    // Tied to the main process by parent 200 and by the same cgroup text; changing either one
    // gives an identity mismatch.
    readback::linuxPolicyReadbackProcess child{201, 200,           "901", 999, 999, "/usr/bin/node",
                                               {},  "0::/harbex\n"};
    processes = {{200, main}, {201, child}};
    // The NUL bytes are appended as characters because a C string literal would be cut at its
    // first one. NOEQUALS has no equals sign, so the passing case also shows that such an entry is
    // tolerated.
    const std::string env = std::string("HOME=/root") + '\0' +
                            "HARBEX_NATIVE_CONFIG=" + kPolicyPath + '\0' + "NOEQUALS" + '\0';
    environ = {{200, env}, {201, env}};
    image_sha = expected;
    journal.UnitPath = kUnit;
    journal.PolicyPath = kPolicyPath;
    journal.PolicyHash = sys::SHA256Hex(kCutoverPolicy);
    journal.RuntimeUID = 999;
    // Processes 100 and 101 are left out of the map, so looking them up fails, and the check takes
    // the predecessor as gone.
    journal.ObservedGoPID = 100;
    journal.ObservedGoStart = "500";
    journal.ObservedNodePID = 101;
    journal.ObservedNodeStart = "501";
  }

  preservation::linuxPolicyCutoverOps ops() {
    preservation::linuxPolicyCutoverOps o;
    o.attestation =
        [this](const config::AgentConfig&) -> sys::Result<release::LinuxRuntimeAttestation> {
      return attestation;
    };
    o.serviceState = [this](const std::string& unit) -> sys::Result<systemd::UnitProperties> {
      // The journal holds the full unit path, while the lookup must use only its file name;
      // another name fails the call.
      if (unit != "harbex-agent.service") return sys::Failf("unexpected unit {}", unit);
      return props;
    };
    o.process = [this](long long pid) -> sys::Result<readback::linuxPolicyReadbackProcess> {
      auto found = processes.find(pid);
      if (found == processes.end()) return sys::Failf("no such process");
      // Copied before Start is rewritten, so the first read shows the old start and later reads
      // the new one. With restarted[201] set to "950", process 201 reads "901" and then "950".
      readback::linuxPolicyReadbackProcess p = found->second;
      auto again = restarted.find(pid);
      if (again != restarted.end()) found->second.Start = again->second;
      return p;
    };
    o.children = [this](long long) -> sys::Result<std::vector<long long>> { return children; };
    o.environ = [this](long long pid) -> sys::Result<std::string> {
      auto found = environ.find(pid);
      if (found == environ.end()) return sys::Failf("open environ: permission denied");
      return found->second;
    };
    o.hostHash = [this](const sys::fs::PlanDirectory& dir,
                        const std::string& name) -> sys::Result<std::string> {
      // Directory and name are joined again, so asking for the hash of a file other than the
      // active release's image fails the call.
      if (dir.EntryPath(name) != kCutoverHost) return sys::Failf("unexpected image");
      return image_sha;
    };
    o.policy = [this](const sys::fs::PlanDirectory&,
                      const std::string&) -> sys::Result<std::string> { return policy; };
    o.health = [this](const config::AgentConfig&, long long pid) -> sys::Status {
      // Health has to be asked about the runtime child, 201, not the main process, 200.
      if (pid != 201) return sys::Failf("health of another process");
      if (!healthy) return sys::Failf("runtime health is stale");
      return sys::Ok();
    };
    return o;
  }
};

TEST(Cutover, PassesForTheNewReleaseWithThePolicy) {
  World w;
  auto got = preservation::verifyLinuxPolicyPreparationCutoverWithOps(
      sys::fs::PlanDirectories(), w.config, w.expected, w.journal, w.ops());
  EXPECT_TRUE(got) << got.error().Message();
}

// Each row runs against its own world and expects the exact message of the check that stops it; an
// empty message marks a row that must pass. Changing w.expected leaves the attestation alone,
// because the constructor already copied the old digest into it.
TEST(Cutover, Refusals) {
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    std::string message;
  };
  // Ends in a NUL, so it is one complete entry: writing it twice gives two definitions, and text
  // added after it starts a new entry.
  const std::string env_with = [] {
    return std::string("HARBEX_NATIVE_CONFIG=") + kPolicyPath + '\0';
  }();
  const std::vector<Case> cases = {
      {"attestation unreadable", [](World& w) { w.attestation.Active.reset(); },
       "preservation cutover native activation is not settled"},
      {"desired differs from active", [](World& w) { w.attestation.Desired->Sequence = 10; },
       "preservation cutover native activation is not settled"},
      {"active release is the predecessor",
       [](World& w) { w.expected = sys::SHA256Hex("predecessor host"); },
       "preservation cutover native activation is not settled"},
      {"unit inactive", [](World& w) { w.props["ActiveState"] = "activating"; },
       "preservation cutover service unavailable"},
      {"unit from another file",
       [](World& w) { w.props["FragmentPath"] = "/run/systemd/system/harbex-agent.service"; },
       "preservation cutover service unavailable"},
      {"unit names another policy",
       [](World& w) { w.props["Environment"] = "HARBEX_NATIVE_CONFIG=/other.json"; },
       "preservation cutover explicit policy path mismatch"},
      {"unit names no policy", [](World& w) { w.props["Environment"] = "HOME=/root"; },
       "preservation cutover explicit policy path mismatch"},
      {"unit still names the control file",
       [](World& w) {
         // Appended after a space, so the policy path still matches and only the extra variable
         // can cause the refusal.
         w.props["Environment"] += " HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=/x/hold.json";
       },
       "preservation cutover still names temporary transport"},
      {"unit still names the socket",
       [](World& w) {
         w.props["Environment"] += " HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=/x/readback.sock";
       },
       "preservation cutover still names temporary transport"},
      {"main process of another user", [](World& w) { w.processes[200].EUID = 0; },
       "preservation cutover host process does not match the active release"},
      {"main process runs another image",
       [](World& w) { w.processes[200].Executable = "/opt/harbex/agent/releases/x/harbex-agent"; },
       "preservation cutover host process does not match the active release"},
      {"image bytes changed", [](World& w) { w.image_sha = sys::SHA256Hex("tampered"); },
       "preservation cutover host image changed"},
      {"old host still running",
       [](World& w) { w.processes[100] = {100, 1, "500", 999, 999, kCutoverHost, {}, ""}; },
       "preservation predecessor host is still running"},
      {"old runtime still running",
       [](World& w) { w.processes[101] = {101, 100, "501", 999, 999, "/usr/bin/node", {}, ""}; },
       "preservation predecessor runtime is still running"},
      {"old pid reused by another process",
       [](World& w) {
         // A process is the predecessor only if its start matches as well: the journal has "500"
         // for 100, so "777" is a reused ID.
         w.processes[100] = {100, 1, "777", 999, 999, kCutoverHost, {}, ""};
         // With zero here no earlier runtime is on record, and the check must still pass.
         w.journal.ObservedNodePID = 0;
       },
       ""},
      {"two runtime children",
       [](World& w) {
         w.children = {201, 202};
       },
       "preservation cutover runtime child unavailable"},
      {"child of another parent", [](World& w) { w.processes[201].PPID = 1; },
       "preservation cutover runtime identity mismatch"},
      {"child in another cgroup", [](World& w) { w.processes[201].Cgroup = "0::/other\n"; },
       "preservation cutover runtime identity mismatch"},
      {"main environment unreadable", [](World& w) { w.environ.erase(200); },
       "preservation cutover process environment unavailable"},
      {"child environment too large",
       [](World& w) {
         w.environ[201] = std::string(preservation::kLinuxPolicyCutoverEnvironMaxBytes + 1, 'x');
       },
       "preservation cutover process environment invalid"},
      {"policy variable twice", [env_with](World& w) { w.environ[200] = env_with + env_with; },
       "preservation cutover process environment ambiguous"},
      {"child without the policy", [](World& w) { w.environ[201] = std::string("HOME=/") + '\0'; },
       "preservation cutover process did not load explicit policy path"},
      {"main with the socket variable",
       [env_with](World& w) {
         w.environ[200] = env_with + "HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=/x" + '\0';
       },
       "preservation cutover process still has temporary transport"},
      {"child restarted during the check", [](World& w) { w.restarted[201] = "950"; },
       "preservation cutover process changed during verification"},
      {"policy edited", [](World& w) { w.policy = R"({"allowedDirectories":["/"]})"; },
       "materialized policy changed; later owner bytes are preserved"},
      {"runtime unhealthy", [](World& w) { w.healthy = false; }, "runtime health is stale"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.change(w);
    auto got = preservation::verifyLinuxPolicyPreparationCutoverWithOps(
        sys::fs::PlanDirectories(), w.config, w.expected, w.journal, w.ops());
    if (c.message.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      // Stops the whole test, since reading the error of a successful result would be invalid;
      // later rows then do not run.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace harbex::host
