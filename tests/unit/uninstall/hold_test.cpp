#include "host/uninstall/hold.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/outcome.hpp"
#include "sys/base64.hpp"
#include "sys/crypto.hpp"
#include "sys/fs_store.hpp"
#include "sys/path.hpp"
#include "uninstall/hold_fixture.hpp"
#include "uninstall/uninstall_fixture.hpp"

namespace harbex::host {
namespace {

using namespace uninstall_testing;
using Receipt = uninstall::linuxPolicyUninstallPreservation;

// Ends up inside the marker's bytes. Reruns pass an empty time instead, so finding this text in
// their marker shows that the bytes came from the receipt.
constexpr char kIssued[] = "2026-03-04T05:06:07.123Z";
// The installer's transaction, recorded as CandidateTransactionID. It is separate from the
// receipt's own TransactionID, which names the uninstall lifecycle.
constexpr char kInstaller[] = "12345678-1234-4234-8234-123456789abc";
// 64 characters, the length of a SHA-256 digest in hex. CandidateBinding shows that a short text
// such as "abc" is refused.
const std::string kHoldHost = std::string(64, 'a');
const std::string kHoldBundle = std::string(64, 'b');

// An "uninstalled" receipt as the uninstall leaves it: no candidate, no hold.
Receipt uninstalled() {
  Receipt r;
  r.Schema = std::string(uninstall::kLinuxPolicySchema);
  r.Phase = std::string(uninstall::kLinuxPolicyUninstalled);
  // Must equal the TransactionID of the request. The refusal case that puts kOther in the request
  // ends as an incomplete binding.
  r.TransactionID = kLifecycle;
  return r;
}

// Stand-ins for the hold's two directories: "/" opened twice, each its own descriptor, so that
// the fake below can tell which directory a file was asked of.
const sys::fs::RecordDirectory& standIn(int which) {
  // Static, so each directory is opened once and its address stays the same for the whole run,
  // which standingFor depends on.
  static const sys::fs::RecordDirectory marker =
      *sys::fs::RecordDirectory::Open("/", sys::fs::AnyDirectory());
  static const sys::fs::RecordDirectory dropin =
      *sys::fs::RecordDirectory::Open("/", sys::fs::AnyDirectory());
  return which == 0 ? marker : dropin;
}

// The path a file of a stand-in directory stands for.
std::string standingFor(const sys::fs::RecordDirectory& dir, const std::string& name) {
  if (&dir.File() == &standIn(0).File()) return sys::path::Join({sys::path::Dir(kMarker), name});
  if (&dir.File() == &standIn(1).File()) return sys::path::Join({kDropInDir, name});
  return "/unknown directory/" + name;
}

// A request that matches uninstalled() and is accepted as it stands; refusal cases change one
// field of it. With check left false, an empty environment in the fake is no obstacle.
uninstall::linuxPolicyHoldRequest request(bool check = false) {
  uninstall::linuxPolicyHoldRequest q;
  q.TransactionID = kLifecycle;
  q.HostSHA256 = kHoldHost;
  q.BundleSHA256 = kHoldBundle;
  q.Sequence = 12;
  // In order: root, helper, installer transaction id, sequence and bundle digest. The last two
  // repeat Sequence and BundleSHA256 above, so a change to the common values has to be made in
  // both places.
  q.Transaction = {"/opt/harbex", "/opt/harbex/helper.py", kInstaller, 12, kHoldBundle};
  q.RuntimePath = "/usr/lib/harbex/releases/12/harbex-agent";
  q.Unit = "harbex-agent.service";
  q.MarkerPath = kMarker;
  q.SocketPath = kSocket;
  q.DropInPath = kDropIn;
  q.LeaseID = kLease;
  q.CheckEnvironment = check;
  q.MarkerDirectory = standIn(0);
  q.DropInDirectory = standIn(1);
  return q;
}

// The operations over an in-memory host: the files the hold made, the receipt committed, and
// what was called.
struct FakeHost {
  // Keyed by the full path from standingFor. Tests also fill it beforehand to play files that an
  // earlier run left behind.
  std::map<std::string, std::string> files;
  std::map<std::string, mode_t> modes;
  // Holds accepted commits in order, so its size tells whether a run recorded a new intent or
  // worked from the one already in the receipt.
  std::vector<Receipt> commits;
  std::map<std::string, std::string> environment;
  // Both counters count successes: a call that is made to fail returns before it is counted.
  int reloads = 0;
  int creates = 0;
  bool fail_commit = false;
  bool fail_create = false;
  bool fail_reload = false;

  // The lambdas capture this, so the FakeHost must outlive the operations and stay where it is.
  // They read the flags and maps when called, which lets a test change the host between building
  // the operations and running them.
  uninstall::linuxPolicyHoldOps ops() {
    uninstall::linuxPolicyHoldOps o;
    o.commit = [this](const Receipt& r) -> sys::Status {
      // Refuses before the receipt is stored, so a failed commit leaves no trace in commits.
      if (fail_commit)
        return sys::Failf("lifecycle receipt changed before candidate hold intent commit");
      commits.push_back(r);
      return sys::Ok();
    };
    o.environment = [this](const std::string&) -> sys::Result<std::map<std::string, std::string>> {
      return environment;
    };
    o.inspect = [this](const sys::fs::RecordDirectory& dir,
                       const std::string& name) -> sys::Result<uninstall::linuxPolicyHoldFile> {
      auto it = files.find(standingFor(dir, name));
      // A missing file is a successful answer with a default value, not an error; the true in the
      // next return is what marks a file as found.
      if (it == files.end()) return uninstall::linuxPolicyHoldFile{};
      return uninstall::linuxPolicyHoldFile{it->second, true};
    };
    o.create = [this](const sys::fs::RecordDirectory& dir, const std::string& name,
                      std::string_view bytes, mode_t mode) -> sys::Status {
      if (fail_create) return sys::Failf("disk full");
      const std::string p = standingFor(dir, name);
      // Creation never overwrites. A rerun that failed to inspect first would therefore end in
      // "file exists" instead of quietly replacing a file.
      if (files.contains(p)) return sys::Failf("file exists");
      ++creates;
      files[p] = std::string(bytes);
      modes[p] = mode;
      return sys::Ok();
    };
    o.reload = [this]() -> sys::Status {
      if (fail_reload) return sys::Failf("systemctl daemon-reload: exit status 1");
      ++reloads;
      return sys::Ok();
    };
    return o;
  }
};

// One line of JSON with a closing newline. Key order and newline both count, because the receipt's
// digest and Base64 text are taken over exactly these bytes.
const std::string kMarkerBytes =
    std::string(R"({"schema":"harbex.native-file-policy-control.v1","leaseId":")") + kLease +
    R"(","reason":"owner_file_policy_recovery","issuedAt":")" + kIssued + "\"}\n";
// A systemd drop-in that gives the service the marker and socket paths as environment variables.
// These are the two names the environment check looks for later.
const std::string kDropInBytes =
    std::string("[Service]\n") + "Environment=\"HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE=" + kMarker +
    "\"\n" + "Environment=\"HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET=" + kSocket + "\"\n";

// Compares both texts whole, since the tests below use the same constants as the content an
// earlier run left on the host.
TEST(UninstallHold, MarkerAndDropInBytes) {
  EXPECT_EQ(uninstall::linuxPolicyHoldMarkerBytes(kLease, kIssued), kMarkerBytes);
  EXPECT_EQ(uninstall::linuxPolicyHoldDropInBytes(kMarker, kSocket), kDropInBytes);
}

TEST(UninstallHold, PathsOfEachProfile) {
  config::AgentConfig standard;
  uninstall::linuxPolicyHoldPaths paths = uninstall::linuxPolicyHoldPathsFor(standard);
  EXPECT_EQ(paths.Unit, "harbex-agent.service");
  EXPECT_EQ(paths.Marker, kMarker);
  EXPECT_EQ(paths.Socket, kSocket);
  EXPECT_EQ(paths.DropIn, kDropIn);
  // The unit name with ".d" added, the directory from which systemd reads drop-ins for that unit.
  EXPECT_EQ(paths.DropInDir, "/etc/systemd/system/harbex-agent.service.d");
}

TEST(UninstallHold, FirstHoldRecordsTheIntentThenPlacesBothFiles) {
  FakeHost host;
  Receipt r = uninstalled();
  ASSERT_EQ(outcome(uninstall::ensureLinuxPolicyUninstallCandidateHold(r, kIssued, host.ops(),
                                                                       request())),
            "ok");
  ASSERT_EQ(host.commits.size(), 1u);
  const Receipt& c = host.commits[0];
  // The caller's receipt takes on what was committed, so a second call with the same variable
  // already finds the intent.
  EXPECT_EQ(c, r);
  // Placing the hold binds a candidate but does not move the lifecycle on to another phase.
  EXPECT_EQ(c.Phase, "uninstalled");
  EXPECT_EQ(c.CandidateHostSHA256, kHoldHost);
  EXPECT_EQ(c.CandidateBundleSHA256, kHoldBundle);
  EXPECT_EQ(c.CandidateReleaseSequence, 12u);
  EXPECT_EQ(c.CandidateTransactionID, kInstaller);
  EXPECT_EQ(c.CandidateTransactionRoot, "/opt/harbex");
  EXPECT_EQ(c.CandidateTransactionHelper, "/opt/harbex/helper.py");
  EXPECT_EQ(c.CandidateRuntimePath, "/usr/lib/harbex/releases/12/harbex-agent");
  EXPECT_EQ(c.HoldControlPath, kMarker);
  EXPECT_EQ(c.HoldSocketPath, kSocket);
  EXPECT_EQ(c.HoldDropInPath, kDropIn);
  EXPECT_EQ(c.HoldLeaseID, kLease);
  // The marker is recorded as Base64, while the digest on the next line is over the plain bytes,
  // not over the Base64 text.
  EXPECT_EQ(c.HoldControlBytes, sys::Base64Encode(kMarkerBytes));
  EXPECT_EQ(c.HoldControlSHA256, sys::SHA256Hex(kMarkerBytes));
  EXPECT_EQ(c.HoldDropInSHA256, sys::SHA256Hex(kDropInBytes));
  EXPECT_EQ(host.files[kMarker], kMarkerBytes);
  EXPECT_EQ(host.files[kDropIn], kDropInBytes);
  EXPECT_EQ(host.modes[kMarker], 0644u);
  EXPECT_EQ(host.modes[kDropIn], 0644u);
  EXPECT_EQ(host.reloads, 1);
}

// Covers a rerun on a finished hold. The totals span both runs: one commit and two creations from
// the first, and one reload from each, which makes two.
TEST(UninstallHold, RunTwiceWritesNothingMoreAndReloadsOnceMore) {
  FakeHost host;
  Receipt r = uninstalled();
  ASSERT_EQ(outcome(uninstall::ensureLinuxPolicyUninstallCandidateHold(r, kIssued, host.ops(),
                                                                       request())),
            "ok");
  const auto files = host.files;
  // The second run checks the environment, so both hold paths must now be there. The third
  // variable shows that unrelated entries are accepted.
  host.environment = {{"HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE", kMarker},
                      {"HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET", kSocket},
                      {"HARBEX_NATIVE_CONFIG", "/var/lib/harbex/native-policy.json"}};
  // The second run, as after the registration: the lease from the receipt, no issue time.
  ASSERT_EQ(
      outcome(uninstall::ensureLinuxPolicyUninstallCandidateHold(r, "", host.ops(), request(true))),
      "ok");
  EXPECT_EQ(host.commits.size(), 1u);
  EXPECT_EQ(host.creates, 2);
  EXPECT_EQ(host.files, files);
  EXPECT_EQ(host.reloads, 2);
}

TEST(UninstallHold, ARunCutShortAfterTheCommitCompletesWithTheRecordedBytes) {
  // Cut short after the commit, after the marker, after the drop-in, after the reload: every
  // rerun ends with the same two files and commits nothing.
  for (int made : {0, 1, 2}) {
    SCOPED_TRACE(made);
    FakeHost first;
    Receipt r = uninstalled();
    ASSERT_EQ(outcome(uninstall::ensureLinuxPolicyUninstallCandidateHold(r, kIssued, first.ops(),
                                                                         request())),
              "ok");
    // A new host that shares nothing with the first but the receipt, which is all a rerun has to
    // go on apart from the files put here.
    FakeHost again;
    // With made at 0 neither file exists, at 1 the marker alone, at 2 both.
    if (made >= 1) again.files[kMarker] = kMarkerBytes;
    if (made >= 2) again.files[kDropIn] = kDropInBytes;
    ASSERT_EQ(
        outcome(uninstall::ensureLinuxPolicyUninstallCandidateHold(r, "", again.ops(), request())),
        "ok");
    EXPECT_TRUE(again.commits.empty());
    // The rerun was given no issue time, yet its marker equals the first one, which contains
    // kIssued. The bytes must therefore be taken from the receipt.
    EXPECT_EQ(again.files, first.files);
    // Expected even when both files were already there, because the files cannot show whether a
    // reload followed their creation.
    EXPECT_EQ(again.reloads, 1);
  }
}

// Starts from an accepted receipt and request, spoils one thing per case and expects the exact
// refusal text, with the cause of a failed operation appended after a colon.
TEST(UninstallHold, Refusals) {
  using Edit = std::function<void(Receipt&, uninstall::linuxPolicyHoldRequest&, FakeHost&)>;
  // A receipt with a complete intent, made on a throwaway host. Cases that start from it still get
  // a host without files, as if the run had stopped right after the commit.
  const Receipt held = [] {
    FakeHost h;
    Receipt r = uninstalled();
    // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns void and cannot be
    // used in a lambda that returns a value.
    EXPECT_TRUE(uninstall::ensureLinuxPolicyUninstallCandidateHold(r, kIssued, h.ops(), request()));
    return r;
  }();
  // With from_held the case starts from the receipt that already carries the intent, otherwise
  // from one with no candidate. The edit may change the receipt, the request or the host.
  struct Case {
    std::string name;
    bool from_held;
    Edit edit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a marker found with other bytes", true,
       [](Receipt&, auto&, FakeHost& h) { h.files[kMarker] = "{}\n"; },
       "candidate hold file differs from its durable intent"},
      {"a drop-in found with other bytes", true,
       [](Receipt&, auto&, FakeHost& h) { h.files[kDropIn] = "[Service]\n"; },
       "candidate hold file differs from its durable intent"},
      {"one candidate field of another candidate", false,
       [](Receipt& r, auto&, FakeHost&) { r.CandidateHostSHA256 = kHoldHost; },
       "candidate lifecycle cannot be rebound"},
      {"this candidate's fields without hold bytes", true,
       [](Receipt& r, auto&, FakeHost&) {
         // Clears all seven hold fields but keeps the candidate fields, so the receipt names the
         // right candidate without saying what was to be placed.
         r.HoldControlPath = r.HoldSocketPath = r.HoldDropInPath = r.HoldLeaseID = "";
         r.HoldControlSHA256 = r.HoldDropInSHA256 = r.HoldControlBytes = "";
       },
       "partial candidate hold intent requires recovery"},
      {"hold fields without hold bytes", false,
       [](Receipt& r, auto&, FakeHost&) { r.HoldLeaseID = kLease; },
       "partial candidate hold intent requires recovery"},
      {"another release sequence after the first binding", true,
       [](Receipt&, auto& q, FakeHost&) { q.Sequence = 13; },
       "candidate lifecycle cannot be rebound"},
      {"another runtime path after the first binding", true,
       [](Receipt&, auto& q, FakeHost&) { q.RuntimePath = "/usr/lib/harbex/other"; },
       "candidate lifecycle cannot be rebound"},
      {"a receipt still captured", false,
       [](Receipt& r, auto&, FakeHost&) { r.Phase = "captured"; },
       "candidate may only be first-bound after uninstall completion"},
      {"a lifecycle id of another lifecycle", false,
       [](Receipt&, auto& q, FakeHost&) { q.TransactionID = kOther; },
       "candidate lifecycle binding is incomplete"},
      {"a sequence of 0", false, [](Receipt&, auto& q, FakeHost&) { q.Sequence = 0; },
       "candidate lifecycle binding is incomplete"},
      {"a path with a space", false,
       [](Receipt&, auto& q, FakeHost&) { q.DropInPath = "/etc/systemd/my units/x.conf"; },
       "candidate startup hold intent is incomplete"},
      {"another lease than the recorded one", true,
       [](Receipt&, auto& q, FakeHost&) { q.LeaseID = kOther; },
       "persisted candidate hold intent is invalid or belongs to another candidate"},
      {"hold bytes that are no base64", true,
       [](Receipt& r, auto&, FakeHost&) { r.HoldControlBytes = "!!"; },
       "persisted candidate hold intent is invalid or belongs to another candidate"},
      {"a marker hash that does not match", true,
       [](Receipt& r, auto&, FakeHost&) { r.HoldControlSHA256 = std::string(64, '0'); },
       "persisted candidate hold bytes do not match their hashes"},
      {"a drop-in hash that does not match", true,
       [](Receipt& r, auto&, FakeHost&) { r.HoldDropInSHA256 = std::string(64, '0'); },
       "persisted candidate hold bytes do not match their hashes"},
      {"recorded bytes that are no control document", true,
       [](Receipt& r, auto&, FakeHost&) {
         // Bytes and digest change together. With the old digest left in place the case would stop
         // at the hash comparison and not reach the check of the document.
         r.HoldControlBytes = sys::Base64Encode("{}\n");
         r.HoldControlSHA256 = sys::SHA256Hex("{}\n");
       },
       "persisted candidate control marker is invalid"},
      {"a lease that is no UUID", false, [](Receipt&, auto& q, FakeHost&) { q.LeaseID = "lease"; },
       "candidate hold lease is invalid"},
      {"a refused commit", false, [](Receipt&, auto&, FakeHost& h) { h.fail_commit = true; },
       "candidate hold intent could not be durably recorded: lifecycle receipt changed before "
       "candidate hold intent commit"},
      {"a failed creation", true, [](Receipt&, auto&, FakeHost& h) { h.fail_create = true; },
       "candidate hold file creation needs exact retry: disk full"},
      {"a failed reload", true, [](Receipt&, auto&, FakeHost& h) { h.fail_reload = true; },
       "candidate hold unit reload failed; marker remains held: systemctl daemon-reload: exit "
       "status 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    Receipt r = c.from_held ? held : uninstalled();
    uninstall::linuxPolicyHoldRequest q = request();
    c.edit(r, q, host);
    // Taken after the edit, so the comparison below sees changes made by the call and not those
    // made by the case.
    const Receipt before = r;
    EXPECT_EQ(
        outcome(uninstall::ensureLinuxPolicyUninstallCandidateHold(r, kIssued, host.ops(), q)),
        c.message);
    // A refused first binding must leave the receipt as it was, even when the commit itself fails.
    // Otherwise a retry would take an intent that was never recorded for a recorded one.
    if (!c.from_held) {
      EXPECT_EQ(r, before);
    }
  }
}

TEST(UninstallHold, TheEnvironmentMustNameBothHoldFiles) {
  // Pairs an expected outcome with the environment the unit reports. One missing variable is
  // refused just like none, and so is a variable that names another path.
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> cases = {
      {"ok",
       {{"HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE", kMarker},
        {"HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET", kSocket}}},
      {"candidate hold environment was not observed", {}},
      {"candidate hold environment was not observed",
       {{"HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE", kMarker}}},
      {"candidate hold environment was not observed",
       {{"HARBEX_NATIVE_FILE_POLICY_CONTROL_FILE", "/tmp/other"},
        {"HARBEX_NATIVE_FILE_POLICY_READBACK_SOCKET", kSocket}}},
  };
  for (const auto& [message, environment] : cases) {
    FakeHost host;
    host.environment = environment;
    Receipt r = uninstalled();
    EXPECT_EQ(outcome(uninstall::ensureLinuxPolicyUninstallCandidateHold(r, kIssued, host.ops(),
                                                                         request(true))),
              message);
  }
}

TEST(UninstallHold, CandidateBinding) {
  const release::LinuxRuntimeTransaction t{"/opt/harbex", "/opt/harbex/helper.py", kInstaller, 12,
                                           kHoldBundle};
  const std::string path = "/usr/lib/harbex/releases/12/harbex-agent";
  Receipt r = uninstalled();
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallCandidateBinding(
                &r, kLifecycle, kHoldHost, kHoldBundle, 12, t, path)),
            "ok");
  // A missing receipt yields the ordinary refusal instead of being dereferenced.
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallCandidateBinding(
                nullptr, kLifecycle, kHoldHost, kHoldBundle, 12, t, path)),
            "candidate lifecycle binding is incomplete");
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallCandidateBinding(
                &r, kLifecycle, "abc", kHoldBundle, 12, t, path)),
            "candidate lifecycle binding is incomplete");
  // The receipt is still unbound here, so its phase decides and anything before completion is
  // refused.
  r.Phase = "verified";
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallCandidateBinding(
                &r, kLifecycle, kHoldHost, kHoldBundle, 12, t, path)),
            "candidate may only be first-bound after uninstall completion");
  // Once bound, the receipt's phase no longer matters: only its own candidate is admitted.
  r.CandidateHostSHA256 = kHoldHost;
  // All seven candidate fields are filled. With the host digest alone, the receipt would count as
  // bound to another candidate, as a case in Refusals shows.
  r.CandidateBundleSHA256 = kHoldBundle;
  r.CandidateReleaseSequence = 12;
  r.CandidateTransactionID = kInstaller;
  r.CandidateTransactionRoot = "/opt/harbex";
  r.CandidateTransactionHelper = "/opt/harbex/helper.py";
  r.CandidateRuntimePath = path;
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallCandidateBinding(
                &r, kLifecycle, kHoldHost, kHoldBundle, 12, t, path)),
            "ok");
  // Same root, helper, sequence and bundle, but a new transaction id. That one difference is
  // enough for the bound receipt to refuse it.
  release::LinuxRuntimeTransaction retried = t;
  retried.TransactionID = kOther;
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallCandidateBinding(
                &r, kLifecycle, kHoldHost, kHoldBundle, 12, retried, path)),
            "candidate lifecycle cannot be rebound");
}

}  // namespace
}  // namespace harbex::host
