/*
 * Checks the last stage of an uninstall, where a stored receipt moves from captured to uninstalled
 * once the service, its processes and the retained files have been verified. The comparisons and
 * the absence proof are tested as plain functions, by changing one thing at a time in a sound
 * sample. The completion and resume calls run inside inPrivateHost on a RemovedHost: the receipt
 * is stored, the pointer is set, one detail may be spoiled, then the call is made. Results come
 * back as strings and are compared outside the callback.
 */
#include "host/uninstall/complete.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/uninstall/capture.hpp"
#include "host/uninstall/records.hpp"
#include "sys/crypto.hpp"
#include "uninstall/private_host.hpp"
#include "uninstall/uninstall_fixture.hpp"

namespace harbex::host {
namespace {

using namespace uninstall_testing;
using harbex::testing::canUsePrivateHost;
using harbex::testing::inPrivateHost;
using Observation = uninstall::linuxPolicyProcessObservation;

// ---- the snapshots' comparisons --------------------------------------------------------------

preservation::linuxPolicyPreparationRuntime snapshot() {
  // Each digest repeats a different letter, so a comparison that mixed up two digest fields would
  // not go unnoticed. None of them contains f, so the cases that write f into the first position
  // always make a real change.
  preservation::linuxPolicyPreparationRuntime s;
  s.UnitPath = "/etc/systemd/system/harbex-agent.service";
  s.UnitSHA256 = std::string(64, 'a');
  s.HostPath = "/opt/harbex/releases/7/harbex-agent";
  s.HostSHA256 = std::string(64, 'b');
  s.NodePath = "/opt/harbex/runtimes/node/bin/node";
  s.NodeSHA256 = std::string(64, 'c');
  // The resolved entry names the release directly, while Entry goes through the current link. With
  // the link's target releases/7 both lead to the same file, but they are separate fields and are
  // compared separately.
  s.EntryResolved = "/opt/harbex/releases/7/dist/src/agent-cli.js";
  s.Entry = "/opt/harbex/current/dist/src/agent-cli.js";
  s.EntrySHA256 = std::string(64, 'd');
  s.PolicyPath = "/etc/harbex/policy.json";
  s.RuntimeUID = 998;
  s.RuntimeGID = 997;
  s.CurrentLink = "/opt/harbex/current";
  s.CurrentTarget = "releases/7";
  s.CurrentTargetSHA256 = std::string(64, 'e');
  s.HostPID = 100;
  s.NodePID = 101;
  s.HostStart = "5000";
  s.NodeStart = "5001";
  s.Cgroup = "0::/system.slice/harbex-agent.service\n";
  s.UnitBytes = "[Service]\n";
  return s;
}

// The static comparison covers paths, digests, ids and the current link; the full one adds process
// ids, start times and the cgroup. A restart therefore keeps the first true and turns the second
// false. A field newly added to either comparison needs a row here.
TEST(UninstallCaptureRuntime, StaticAndFullComparison) {
  using Change = std::function<void(preservation::linuxPolicyPreparationRuntime&)>;
  struct Case {
    std::string name;
    Change change;
    bool same_static;
    bool same;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](auto&) {}, true, true},
      {"unit path", [](auto& s) { s.UnitPath += "x"; }, false, false},
      {"unit digest", [](auto& s) { s.UnitSHA256[0] = 'f'; }, false, false},
      {"host path", [](auto& s) { s.HostPath += "x"; }, false, false},
      {"host digest", [](auto& s) { s.HostSHA256[0] = 'f'; }, false, false},
      {"node path", [](auto& s) { s.NodePath += "x"; }, false, false},
      {"node digest", [](auto& s) { s.NodeSHA256[0] = 'f'; }, false, false},
      {"resolved entry", [](auto& s) { s.EntryResolved += "x"; }, false, false},
      {"entry argument", [](auto& s) { s.Entry += "x"; }, false, false},
      {"entry digest", [](auto& s) { s.EntrySHA256[0] = 'f'; }, false, false},
      {"policy path", [](auto& s) { s.PolicyPath += "x"; }, false, false},
      {"runtime uid", [](auto& s) { s.RuntimeUID++; }, false, false},
      {"runtime gid", [](auto& s) { s.RuntimeGID++; }, false, false},
      {"current link", [](auto& s) { s.CurrentLink += "x"; }, false, false},
      {"current target", [](auto& s) { s.CurrentTarget += "x"; }, false, false},
      {"current target digest", [](auto& s) { s.CurrentTargetSHA256[0] = 'f'; }, false, false},
      // A restart gives new processes under the same files.
      {"host pid", [](auto& s) { s.HostPID++; }, true, false},
      {"node pid", [](auto& s) { s.NodePID++; }, true, false},
      {"host start", [](auto& s) { s.HostStart += "0"; }, true, false},
      {"node start", [](auto& s) { s.NodeStart += "0"; }, true, false},
      {"cgroup", [](auto& s) { s.Cgroup += "x"; }, true, false},
      // Neither comparison looks at what was read to derive the rest.
      {"unit bytes", [](auto& s) { s.UnitBytes += "x"; }, true, true},
      {"properties", [](auto& s) { s.Properties["MainPID"] = "7"; }, true, true},
  };
  for (const Case& c : cases) {
    // Both sides start from equal samples and only b is changed, so a difference in the result
    // comes from the named field alone.
    const preservation::linuxPolicyPreparationRuntime a = snapshot();
    preservation::linuxPolicyPreparationRuntime b = snapshot();
    c.change(b);
    EXPECT_EQ(uninstall::sameLinuxPolicyPreparationRuntimeStatic(a, b), c.same_static) << c.name;
    EXPECT_EQ(uninstall::sameLinuxPolicyPreparationRuntime(a, b), c.same) << c.name;
  }
}

TEST(UninstallCaptureRuntime, ScopeFingerprint) {
  const std::string digest(64, 'a');
  // A JSON null is a valid answer and yields an empty fingerprint, which keeps it apart from the
  // malformed inputs below.
  EXPECT_EQ(*uninstall::linuxPolicyScopeFingerprint("null"), "");
  EXPECT_EQ(*uninstall::linuxPolicyScopeFingerprint("\"" + digest + "\""), digest);
  // Covers other JSON types, an empty document, an unterminated string and text after a complete
  // value. The last shows that parsing a valid prefix is not enough: the whole input has to be one
  // value.
  const std::vector<std::string> malformed = {"7", "{}", "[]", "true", "", "\"a", "null x"};
  for (const std::string& raw : malformed) {
    auto r = uninstall::linuxPolicyScopeFingerprint(raw);
    ASSERT_FALSE(r) << raw;
    EXPECT_EQ(r.error().Message(), "authenticated readback fingerprint is malformed") << raw;
  }
}

// The name that the builder produces has to be accepted by the recogniser, so the two must be
// changed together.
TEST(UninstallCaptureRuntime, ActivationJournalNames) {
  const std::string name = uninstall::linuxPolicyActivationJournalName(kLifecycle);
  EXPECT_EQ(name, std::string("uninstall-activation-") + kLifecycle + ".json");
  EXPECT_TRUE(uninstall::linuxPolicyActivationJournalNamed(name));
  // Near misses: a temporary file's suffix after a good name, an upper-case id, an empty id, and
  // names of other records. The match has to cover the whole name and the id's exact spelling.
  const std::vector<std::string> others = {
      name + ".tmp-" + kLifecycle,
      "uninstall-activation-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.json",
      "uninstall-activation-.json",
      "activation.json",
      "uninstall-preservation-active.json",
      uninstall::linuxPolicyReceiptFileName(kLifecycle)};
  for (const std::string& other : others) {
    EXPECT_FALSE(uninstall::linuxPolicyActivationJournalNamed(other)) << other;
  }
}

TEST(UninstallCaptureRuntime, CapturedDocument) {
  uninstall::linuxPolicyUninstallPreservation r;
  r.TransactionID = kLifecycle;
  r.DeviceID = "device-1";
  r.DeviceEpoch = "epoch-7";
  r.PolicySHA256 = std::string(64, 'a');
  // The comparison is byte for byte. Keys come out in alphabetical order, so device_epoch stands
  // before device_id whatever the order of assignment, with two spaces of indent and a final
  // newline. A renamed or added key changes this text.
  const sys::Json doc = uninstall::linuxPolicyCapturedDocument(r, "/x/receipt.json");
  EXPECT_EQ(sys::EncodeIndent(doc),
            "{\n  \"device_epoch\": \"epoch-7\",\n  \"device_id\": \"device-1\",\n"
            "  \"policy_sha256\": \"" +
                std::string(64, 'a') +
                "\",\n  \"receipt_path\": \"/x/receipt.json\",\n  \"schema\": 1,\n"
                "  \"status\": \"captured\",\n  \"transaction_id\": \"" +
                kLifecycle + "\"\n}\n");
}

// ---- the absence proof -----------------------------------------------------------------------

TEST(UninstallAbsenceProof, Table) {
  // A receipt that passes as it stands. Each case below works on its own copy, so one change does
  // not leak into the next.
  uninstall::linuxPolicyUninstallPreservation base;
  base.Phase = "captured";
  base.TransactionID = kLifecycle;
  base.HostPID = 4242;
  base.NodePID = 4243;
  base.HostStart = "1000";
  base.NodeStart = "1001";
  // The members are Probed, Present and Start. Absence means that the process table was read and
  // the process was not in it.
  const Observation absent{true, false, ""};
  // Differs from absent only in Probed: a look that failed finds no process either, but it proves
  // nothing.
  const Observation unprobed{false, false, ""};
  // A process is identified by its id together with its start time. Start 9 matches neither 1000
  // nor 1001, so the id now belongs to another process and the recorded one is gone.
  const Observation reused{true, true, "9"};
  // Same id and the recorded start 1000, so this is the captured host process itself. The child's
  // observation does the same with 1001.
  const Observation host_alive{true, true, "1000"};
  const Observation child_alive{true, true, "1001"};
  // Incomplete means that the receipt or the unit state cannot support a proof; unproven means
  // that they can, but a process was seen alive or could not be looked up.
  const std::string incomplete = "captured uninstall absence proof is incomplete";
  const std::string unproven = "captured predecessor process absence is not proven";
  using Change = std::function<void(uninstall::linuxPolicyUninstallPreservation&)>;
  struct Case {
    std::string name;
    Change change;
    bool unit_absent;
    std::string load_state;
    Observation host;
    Observation child;
    std::string want;
  };
  // A missing load state counts against the proof just as loaded does: only not-found is accepted.
  // Process ids 0 and 1 are refused, since neither can be a captured service process, and an empty
  // start time is refused because a reused id could then not be told from the original.
  const std::vector<Case> cases = {
      {"both gone", {}, true, "not-found", absent, absent, "ok"},
      {"both ids reused", {}, true, "not-found", reused, reused, "ok"},
      {"host still runs", {}, true, "not-found", host_alive, absent, unproven},
      {"child still runs", {}, true, "not-found", absent, child_alive, unproven},
      {"host not probed", {}, true, "not-found", unprobed, absent, unproven},
      {"child not probed", {}, true, "not-found", absent, unprobed, unproven},
      {"unit file remains", {}, false, "not-found", absent, absent, incomplete},
      {"still loaded", {}, true, "loaded", absent, absent, incomplete},
      {"load state unread", {}, true, "", absent, absent, incomplete},
      {"phase", [](auto& r) { r.Phase = "uninstalled"; }, true, "not-found", absent, absent,
       incomplete},
      {"upper-case id", [](auto& r) { r.TransactionID = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"; },
       true, "not-found", absent, absent, incomplete},
      {"host pid 1", [](auto& r) { r.HostPID = 1; }, true, "not-found", absent, absent, incomplete},
      {"node pid 0", [](auto& r) { r.NodePID = 0; }, true, "not-found", absent, absent, incomplete},
      {"no host start", [](auto& r) { r.HostStart.clear(); }, true, "not-found", absent, absent,
       incomplete},
      {"no node start", [](auto& r) { r.NodeStart.clear(); }, true, "not-found", absent, absent,
       incomplete},
  };
  for (const Case& c : cases) {
    uninstall::linuxPolicyUninstallPreservation r = base;
    // Rows written with {} hold an empty std::function, and calling one would throw, hence the
    // test first.
    if (c.change) c.change(r);
    EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallAbsenceProof(
                  &r, c.unit_absent, c.load_state, c.host, c.child)),
              c.want)
        << c.name;
  }
  // A missing receipt is reported like an unusable one and is not dereferenced.
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallAbsenceProof(nullptr, true, "not-found",
                                                                        absent, absent)),
            incomplete);
}

// Reads a process's start time from field 22 of its stat line in /proc, independently of the code
// under test, so that the two readings can be compared.
std::string startOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  // The command name in field 2 is in parentheses and may itself contain spaces or a closing
  // parenthesis. Searching for the last one and skipping two characters lands on field 3, past
  // that name.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // Reads fields 3 to 22, twenty in number; each read overwrites the one before, so field holds
  // the start time at the end.
  for (int i = 3; i <= 22; ++i) rest >> field;
  return field;
}

TEST(UninstallAbsenceProof, ObservesTheProcessTable) {
  const Observation self = uninstall::observeLinuxPolicyProcess(::getpid());
  EXPECT_TRUE(self.Probed);
  EXPECT_TRUE(self.Present);
  EXPECT_EQ(self.Start, startOf(::getpid()));

  pid_t child = ::fork();
  // _exit leaves at once, without running the exit handlers or flushing the buffers copied from
  // the test process.
  if (child == 0) ::_exit(0);
  int status = 0;
  // Until it is waited for, an exited child stays in the process table as a zombie and would still
  // be found. Reaping it first makes the expected absence real.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const Observation reaped = uninstall::observeLinuxPolicyProcess(child);
  EXPECT_TRUE(reaped.Probed);
  EXPECT_FALSE(reaped.Present);
}

// ---- completion and resume-complete on a private host ------------------------------------------

constexpr char kSystemctl[] = "/mnt/systemctl";
// The fake systemctl reads this file on each run, so a case can change the reported state without
// rewriting the script.
constexpr char kLoadState[] = "/mnt/load-state";
constexpr char kUnit[] = "/etc/systemd/system/harbex-agent.service";

// A Standard host after the uninstaller removed its service: the configuration as loaded, a
// captured receipt that agrees with it, the pointer, and a systemctl that reports `state`.
struct RemovedHost : StandardHost {
  RemovedHost() {
    // The same bytes are written to disk and hashed for the loaded configuration, so the two agree
    // until a case rewrites the file.
    config_bytes = R"({"device_id":"device-1","device_token":"token-1"})";
    put(config.Path, config_bytes, 0600);
    config.EnrollmentSHA256 = sys::SHA256Hex(config_bytes);
    // Prints one LoadState line whatever arguments it receives, which is the form a property query
    // returns.
    put(kSystemctl, "#!/bin/sh\nprintf 'LoadState=%s\\n' \"$(cat /mnt/load-state)\"\n", 0755);
    loadState("not-found");
    ::setenv("HARBEX_SYSTEMCTL", kSystemctl, 1);
    ::unsetenv("HARBEX_CONFIG");
    // Together with the not-found state this gives the two signs of a removed service: no unit
    // file and no registration.
    std::filesystem::remove(kUnit);
  }
  void loadState(const std::string& state) const { put(kLoadState, state, 0644); }
  // Starts from the fixture's receipt and sets the configuration digest from the bytes on disk.
  // Returned by value, so a case can change it before storing it.
  uninstall::linuxPolicyUninstallPreservation captured() const {
    auto r = receipt(kLifecycle, "captured");
    r.ConfigSHA256 = sys::SHA256Hex(config_bytes);
    return r;
  }
  // A receipt that cannot be read gives a word that is no phase, so the failure shows up in the
  // compared strings.
  std::string phaseOnDisk() const {
    auto read = this->read(kLifecycle);
    return read ? read.receipt.Phase : "unreadable";
  }
};

class UninstallComplete : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!canUsePrivateHost()) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

// Folds both outcomes into one string: the error text, or the status of the returned document.
std::string completed(const sys::Result<sys::Json>& r) {
  if (!r) return r.error().Message();
  return (*r)["status"].get<std::string>();
}

// Each case spoils one detail of a host that would otherwise complete, and the exact message shows
// which check stopped it.
TEST_F(UninstallComplete, Refusals) {
  using Craft = std::function<void(RemovedHost&)>;
  struct Case {
    std::string name;
    Craft craft;
    std::string id;
    std::string want;
  };
  const std::string binding = "native policy uninstall completion binding is invalid";
  const std::string receipt_binding = "uninstall policy receipt binding is invalid";
  const std::string policy_changed = "authoritative policy changed or was removed during uninstall";
  // Turns a change to the receipt into a change to the host: it builds a good receipt, alters it
  // and stores it over the one already there. The change is captured by value because the returned
  // function is called long after this one has returned.
  const auto store = [](std::function<void(uninstall::linuxPolicyUninstallPreservation&)> change) {
    return [=](RemovedHost& h) {
      auto r = h.captured();
      change(r);
      h.store(r);
    };
  };
  // The rows that share a message show what it covers. The binding error concerns the id argument,
  // which has to be in plain lower-case form. A receipt that others may read counts as
  // unavailable, as a missing one does. A failing systemctl is treated as a registration still
  // present, because absence must be shown and not assumed.
  const std::vector<Case> cases = {
      {"upper-case id", {}, "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9", binding},
      {"braced id", {}, std::string("{") + kLifecycle + "}", binding},
      {"empty id", {}, "", binding},
      {"no receipt", [](RemovedHost& h) { std::filesystem::remove(h.receiptPath(kLifecycle)); },
       kLifecycle, "protected uninstall policy receipt is unavailable"},
      {"receipt readable by others", [](RemovedHost& h) { h.store(h.captured(), 0644); },
       kLifecycle, "protected uninstall policy receipt is unavailable"},
      {"receipt not a receipt",
       [](RemovedHost& h) { put(h.receiptPath(kLifecycle), "{\"Schema\":1}", 0600); }, kLifecycle,
       receipt_binding},
      {"already uninstalled", store([](auto& r) { r.Phase = "uninstalled"; }), kLifecycle,
       receipt_binding},
      {"another device", store([](auto& r) { r.DeviceID = "device-2"; }), kLifecycle,
       receipt_binding},
      {"another enrollment", store([](auto& r) { r.EnrollmentSHA256 = std::string(64, '0'); }),
       kLifecycle, receipt_binding},
      {"policy digest not hexadecimal", store([](auto& r) { r.PolicySHA256 = "xyz"; }), kLifecycle,
       receipt_binding},
      {"unit file remains", [](RemovedHost&) { put(kUnit, "[Service]\n", 0644); }, kLifecycle,
       "uninstall did not remove the bound service unit"},
      {"deleted without a reload", [](RemovedHost& h) { h.loadState("loaded"); }, kLifecycle,
       "uninstall service registration remains present"},
      {"systemctl fails", [](RemovedHost&) { put(kSystemctl, "#!/bin/sh\nexit 1\n", 0755); },
       kLifecycle, "uninstall service registration remains present"},
      {"receipt bytes not its digest", store([](auto& r) { r.PolicyBytes = "e30="; }), kLifecycle,
       "uninstall policy receipt bytes are invalid"},
      {"receipt bytes not base64", store([](auto& r) { r.PolicyBytes = "!!"; }), kLifecycle,
       "uninstall policy receipt bytes are invalid"},
      {"policy copied over with equal bytes",
       [](RemovedHost& h) {
         // The copy is written aside and renamed into place, so the path holds equal bytes in a
         // different file. The refusal shows that the policy's identity is checked as well as its
         // content; the mode case further down does the same for permissions.
         const std::string copy = h.policy_path + ".new";
         put(copy, h.policy, 0644);
         std::filesystem::rename(copy, h.policy_path);
       },
       kLifecycle, policy_changed},
      {"policy removed", [](RemovedHost& h) { std::filesystem::remove(h.policy_path); }, kLifecycle,
       policy_changed},
      {"policy made group readable", [](RemovedHost& h) { ::chmod(h.policy_path.c_str(), 0640); },
       kLifecycle, policy_changed},
      // Any change to the file: its enrollment digest stored in it, so that only the file's own
      // digest tells.
      {"enrollment rewritten",
       [](RemovedHost& h) {
         // The row after this one appends just a space and stores no digest, and it is refused
         // earlier, by the receipt binding.
         put(h.config.Path,
             R"({"device_id":"device-1","device_token":"token-1","enrollment_sha256":")" +
                 h.config.EnrollmentSHA256 + "\"}",
             0600);
       },
       kLifecycle, "retained enrollment config changed during uninstall"},
      {"enrollment replaced",
       [](RemovedHost& h) { put(h.config.Path, h.config_bytes + " ", 0600); }, kLifecycle,
       receipt_binding},
      {"no pointer",
       [](RemovedHost&) {
         // The receipt stays in place here. It is not enough by itself: the pointer has to exist
         // and name the same lifecycle.
         std::filesystem::remove(std::string(kPrivateDir) + "/uninstall-preservation-active.json");
       },
       kLifecycle, "protected active policy lifecycle index changed"},
      {"pointer names another lifecycle", [](RemovedHost& h) { h.point(kOther); }, kLifecycle,
       "protected active policy lifecycle index changed"},
  };
  // Every case builds a new RemovedHost inside its own callback, so files removed or rewritten by
  // one row are not what the next row starts from.
  for (const Case& c : cases) {
    const std::vector<std::string> got = inPrivateHost([&]() -> std::vector<std::string> {
      RemovedHost h;
      // The good receipt and pointer come first and the craft runs last, so that it can overwrite
      // or delete them.
      h.store(h.captured());
      h.point();
      if (c.craft) c.craft(h);
      const std::string outcome = completed(uninstall::LinuxNativePolicyUninstallComplete(c.id));
      // A refusal writes nothing: the receipt, where one was stored, is as crafted.
      return {outcome};
    });
    EXPECT_EQ(got, std::vector<std::string>{c.want}) << c.name;
  }
}

// Walks one lifecycle through completion, a second completion and a resume, and collects what each
// step reports and what is on disk after it.
TEST_F(UninstallComplete, CompletesOnceAndKeepsTheReceipt) {
  const std::vector<std::string> got = inPrivateHost([] {
    RemovedHost h;
    h.store(h.captured());
    h.point();
    auto first = uninstall::LinuxNativePolicyUninstallComplete(kLifecycle);
    std::vector<std::string> out = {completed(first)};
    // The fields are read only after a success. A failure leaves the list shorter, and the
    // comparison at the end then shows the error text.
    if (first) {
      out.push_back((*first)["transaction_id"].get<std::string>());
      out.push_back((*first)["device_epoch"].get<std::string>());
      // The number of keys is compared too, so a field added to or dropped from the answer is
      // noticed.
      out.push_back(std::to_string(first->size()));
    }
    out.push_back(h.phaseOnDisk());
    // Not repeatable through completion; the resume reports it as done and writes nothing.
    out.push_back(completed(uninstall::LinuxNativePolicyUninstallComplete(kLifecycle)));
    // The resume takes no id; it has to find the lifecycle from what is stored on the host.
    auto resumed = uninstall::LinuxNativePolicyUninstallResumeComplete();
    out.push_back(completed(resumed));
    if (resumed) out.push_back(std::to_string(resumed->size()));
    out.push_back(h.phaseOnDisk());
    return out;
  });
  // Read in order: the first completion with its id, epoch and six keys, the phase on disk, the
  // refused repeat, then the resume with three keys and the unchanged phase.
  EXPECT_EQ(got, (std::vector<std::string>{"uninstalled", kLifecycle, "epoch-7", "6", "uninstalled",
                                           "uninstall policy receipt binding is invalid",
                                           "uninstalled", "3", "uninstalled"}));
}

// The resume call also looks for the recorded processes in the live process table. The cases
// borrow the running test process as one that is certainly alive.
TEST_F(UninstallComplete, ResumeCompleteProvesTheProcessesGone) {
  struct Case {
    std::string name;
    std::function<void(uninstall::linuxPolicyUninstallPreservation&)> change;
    std::string want;
    // The phase is read back from disk, so a refusal also has to leave the stored receipt as it
    // was.
    std::string phase_after;
  };
  const std::vector<Case> cases = {
      {"recorded processes gone", {}, "uninstalled", "uninstalled"},
      {"host process still runs",
       [](auto& r) {
         // Id and start time both come from the process running the callback, so it is found alive
         // and matches the record.
         r.HostPID = ::getpid();
         r.HostStart = startOf(::getpid());
       },
       "captured predecessor process absence is not proven", "captured"},
      {"runtime child still runs",
       [](auto& r) {
         r.NodePID = ::getpid();
         r.NodeStart = startOf(::getpid());
       },
       "captured predecessor process absence is not proven", "captured"},
      {"host id reused by another process",
       [](auto& r) {
         r.HostPID = ::getpid();
         // One added digit makes the recorded start differ from the live one. The id is in use,
         // but by a process that is not the captured one, so the uninstall may finish.
         r.HostStart = startOf(::getpid()) + "0";
       },
       "uninstalled", "uninstalled"},
      {"verified lifecycle", [](auto& r) { r.Phase = "verified"; },
       "only a captured uninstall lifecycle can be resumed", "verified"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> got = inPrivateHost([&]() -> std::vector<std::string> {
      RemovedHost h;
      auto r = h.captured();
      // Ids far above any pid_max: no process, and the table says so.
      r.HostPID = 2000000001;
      r.NodePID = 2000000002;
      // Runs after the unused ids are set, so a case replaces just the process it is about and the
      // other still counts as gone.
      if (c.change) c.change(r);
      h.store(r);
      h.point();
      // Elements of a braced list are evaluated from left to right, so the phase is read after the
      // resume has finished. As ordinary function arguments they would have no such order.
      return {completed(uninstall::LinuxNativePolicyUninstallResumeComplete()), h.phaseOnDisk()};
    });
    EXPECT_EQ(got, (std::vector<std::string>{c.want, c.phase_after})) << c.name;
  }
  // Neither a receipt nor a pointer is stored here. Having nothing to resume is answered with a
  // status and not with an error.
  const std::vector<std::string> none = inPrivateHost([] {
    RemovedHost h;
    return std::vector<std::string>{
        completed(uninstall::LinuxNativePolicyUninstallResumeComplete())};
  });
  EXPECT_EQ(none, std::vector<std::string>{"no_pending_lifecycle"});
}

}  // namespace
}  // namespace harbex::host
