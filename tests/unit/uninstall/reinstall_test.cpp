/*
 * Drives the reinstall verification, its later confirmation and the held readback against a host
 * built from plain fields, where one changed field makes one refusal. World holds a receipt, a
 * release, a transaction and a runtime that agree with each other, and hands them out through an
 * ops table whose lambdas read its fields at call time. HeldWorld wraps a World and adds the
 * hold's files as they read at the moment of the readback. The on-disk tests swap some of the
 * fakes for the real operations inside a private host, so that the receipt and its pointer are
 * real files there. Refusals are compared by exact message, which tells which check fired.
 */
#include "host/uninstall/reinstall.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/uninstall/capture.hpp"
#include "host/uninstall/hold.hpp"
#include "host/uninstall/records.hpp"
#include "sys/base64.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"
#include "uninstall/private_host.hpp"
#include "uninstall/uninstall_fixture.hpp"

namespace harbex::host {
namespace {

using uninstall_testing::kLifecycle;
using uninstall_testing::kOther;
using Receipt = uninstall::linuxPolicyUninstallPreservation;

// Each digest that is not computed is 64 copies of one character, and the characters differ by
// role: 'a' host, 'b' bundle, 'c' scope, 'e' enrollment, 'f' the capture's report, '9' the fresh
// report, '1' configuration. A field filled from the wrong source therefore fails the comparison.
const std::string kScope(64, 'c');
// Has to be a UUID: the held readback refuses the lease text "lease" as an incomplete binding.
const std::string kReinstallLease = "0b5c1f5e-8d4a-4c1e-9f2b-6a7d8e9f0a1b";
const std::string kTransaction = "5d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a";
const std::string kReinstallBundle(64, 'b');
const std::string kPolicyPath = "/var/lib/harbex/native-policy.json";
// The device id, revision 4 and scope in these bytes repeat what World puts in its config, its
// receipt and its enforced_revision and enforced_scope. Change them together. It is built from
// kScope and kept as a global, so it must stay below kScope: globals of one source file are
// initialized in the order they are defined.
const std::string kVersioned = R"({"allowedDirectories":["/srv/a"],"allowedFiles":["/etc/x"],)"
                               R"("blockedCommands":["rm"],"fileAccessPolicy":{"schema":)"
                               R"("harbex.native-file-policy.v1","revision":4,"deviceId":"dev-1",)"
                               R"("platform":"linux","scopeFingerprint":")" +
                               kScope + R"("}})";

// A Standard host whose reinstalled candidate runs held and enforces the captured policy: every
// operation of the verification answers from these fields, and a case changes one of them.
struct World {
  config::AgentConfig config;
  Receipt receipt;
  release::HostReleaseRecord record;
  release::LinuxRuntimeTransaction transaction;
  bool root = true;
  std::string id = kLifecycle;
  std::string bundle = kReinstallBundle;
  std::string transaction_status = "activated";  // what the installer journal says
  std::string transaction_archive = kReinstallBundle;
  // An empty optional stands for a host without a lifecycle pointer, which is refused with the
  // same message as a pointer to another lifecycle.
  std::optional<std::string> pointer = kLifecycle;
  policy::linuxNativePolicyPreservation captured;
  // Empty makes the configDigest operation fail, as if the file could not be read. The receipt
  // keeps its own copy, so changing either one alone makes them disagree.
  std::string config_sha256;
  bool journal_ok = true;
  preservation::linuxPolicyPreparationRuntime snapshot;
  bool inspect_ok = true;
  bool health_ok = true;
  long long enforced_revision = 4;  // what the candidate's runtime enforces
  std::string enforced_scope = kScope;
  readback::linuxPolicyReadbackObservation readback;
  // When set, the self check refuses with exactly this text, which lets a case see that the
  // verification passes the message on unaltered.
  std::optional<std::string> self_refusal;
  bool receipt_unchanged = true;

  // What the fakes saw.
  std::optional<readback::linuxPolicyReadbackExpectedPolicy> expected_seen;
  // Stays empty until the inspect operation is called, so a test can tell a refusal before the
  // inspection from one after it.
  std::optional<preservation::linuxPolicyPreparationCandidateRelease> inspected;
  // Receives a receipt only when the commit operation accepts it, so an empty list means that no
  // new phase was recorded.
  std::vector<Receipt> commits;

  // The order matters: the hold paths are derived from config, and the receipt copies values from
  // config, record, transaction and the hold. Because they are copies, a case that edits one side
  // after construction breaks a single agreement and leaves the other side as it was.
  World() {
    config.DeviceID = "dev-1";
    config.EnrollmentSHA256 = std::string(64, 'e');
    config.Path = "/etc/harbex/agent.json";
    config_sha256 = std::string(64, '1');

    record.Sequence = 7;
    record.SHA256 = std::string(64, 'a');
    record.Path = "/opt/harbex/releases/7-bbbbbbbbbbbbbbbb/native-host/harbex-agent-linux-amd64";
    // The sequence 0 and the empty archive digest are what the caller knows before the installer's
    // journal is asked. The transaction operation returns the same transaction with both filled
    // in, here 7 and the bundle digest.
    transaction = {"/opt/harbex", "/opt/harbex/harbex-install-transaction.py", kTransaction, 0, ""};

    captured.path = kPolicyPath;
    captured.bytes = kVersioned;
    captured.hash = sys::SHA256Raw(kVersioned);
    // A regular file, not group writable, with a single link is what the ownership check accepts:
    // mode 0664 or a link count of 2 is refused. The device and inode numbers are arbitrary, but
    // they identify the file, and the held readback notices when they change.
    captured.info.mode = S_IFREG | 0644;
    captured.info.nlink = 1;
    captured.info.dev = 3;
    captured.info.ino = 99;
    captured.environment = {"HARBEX_NATIVE_CONFIG=" + kPolicyPath};

    const uninstall::linuxPolicyHoldPaths hold = uninstall::linuxPolicyHoldPathsFor(config);
    Receipt& r = receipt;
    r.Schema = std::string(uninstall::kLinuxPolicySchema);
    r.Phase = "uninstalled";
    r.TransactionID = kLifecycle;
    r.DeviceID = config.DeviceID;
    r.DeviceEpoch = "epoch-7";
    r.RuntimeSessionID = "session-3";
    r.EnrollmentSHA256 = config.EnrollmentSHA256;
    r.Profile = "standard";
    r.PolicyPath = kPolicyPath;
    r.PolicySHA256 = sys::SHA256Hex(kVersioned);
    r.ScopeFingerprint = kScope;
    r.PolicyRevision = 4;
    r.ConfigSHA256 = config_sha256;
    // The digest of the report seen at capture. A fresh readback must carry another one, which is
    // why readback.ReportSHA256 below is filled with '9' and not 'f'.
    r.ReportSHA256 = std::string(64, 'f');
    // From here to CandidateRuntimePath the receipt is bound to one candidate. The verification
    // compares these with the record and transaction it is given, so a receipt with sequence 8
    // against a record with 7 ends in "candidate lifecycle cannot be rebound".
    r.CandidateHostSHA256 = record.SHA256;
    r.CandidateBundleSHA256 = kReinstallBundle;
    r.CandidateReleaseSequence = record.Sequence;
    r.CandidateTransactionID = kTransaction;
    r.CandidateTransactionRoot = transaction.Root;
    r.CandidateTransactionHelper = transaction.Helper;
    r.CandidateRuntimePath = record.Path;
    r.HoldControlPath = hold.Marker;
    r.HoldSocketPath = hold.Socket;
    r.HoldDropInPath = hold.DropIn;
    r.HoldLeaseID = kReinstallLease;
    const std::string marker =
        uninstall::linuxPolicyHoldMarkerBytes(kReinstallLease, "2030-01-02T03:04:05.123Z");
    // The marker is kept whole in Base64, while the digest below is taken over the raw marker
    // bytes and not over the Base64 text.
    r.HoldControlBytes = sys::Base64Encode(marker);
    r.HoldControlSHA256 = sys::SHA256Hex(marker);
    r.HoldDropInSHA256 =
        sys::SHA256Hex(uninstall::linuxPolicyHoldDropInBytes(hold.Marker, hold.Socket));

    // The runtime as an inspection would find it. Host digest and policy path have to equal the
    // record's and the captured policy's, or the verification refuses the runtime as another
    // release or another policy.
    snapshot.Config = config;
    snapshot.UnitPath = "/etc/systemd/system/harbex-agent.service";
    snapshot.UnitSHA256 = sys::SHA256Hex("unit");
    snapshot.HostPath = record.Path;
    snapshot.HostSHA256 = record.SHA256;
    snapshot.PolicyPath = kPolicyPath;
    snapshot.HostPID = 5100;
    // Differs from HostPID on purpose: the health operation accepts this pid alone, so a
    // verification that asked about the host process, 5100, would be refused.
    snapshot.NodePID = 5101;

    readback.DeviceID = config.DeviceID;
    readback.DeviceEpoch = "epoch-7";
    readback.NativeConfigPath = kPolicyPath;
    readback.ReportSHA256 = std::string(64, '9');
  }

  // The lambdas hold a pointer to this World and read its fields when called. A change made after
  // ops() still takes effect, but the World must outlive the table and must not be copied or moved
  // in the meantime, since the lambdas would go on reading the old object.
  uninstall::linuxPolicyReinstallOps ops() {
    uninstall::linuxPolicyReinstallOps ops = uninstall::defaultLinuxPolicyReinstallOps();
    ops.root = [this] { return root; };
    ops.loadConfig = [this]() -> sys::Result<config::AgentConfig> { return config; };
    ops.loadReceipt =
        [this](
            const config::AgentConfig&,
            const uninstall::linuxPolicyPrivateDirectory&) -> sys::Result<std::optional<Receipt>> {
      // A missing receipt is a successful answer with nothing in it, not an error. An empty
      // TransactionID is how a case asks for that.
      if (receipt.TransactionID.empty()) return std::optional<Receipt>{};
      return std::optional<Receipt>(receipt);
    };
    ops.selfCheck = [this](const release::HostReleaseRecord&, const std::string&) -> sys::Status {
      if (self_refusal) return sys::Failf("{}", *self_refusal);
      return sys::Ok();
    };
    // The installer's proof as its journal answers it: the status it asks for, or a refusal.
    ops.transaction =
        [this](
            const release::LinuxRuntimeTransaction& t, std::string_view status,
            const release::HostReleaseRecord& r) -> sys::Result<release::LinuxRuntimeTransaction> {
      // The caller names the status it needs. With the journal at "committed" a request for
      // "activated" fails here, and the verification reports its own message about the activated
      // archive in place of this one.
      if (status != transaction_status) return sys::Failf("runtime transaction is not {}", status);
      // The archive comes from its own field and not from the caller's bundle, so comparing the
      // two is left to the code under test. The case with an archive of 'd' characters depends on
      // that.
      return release::LinuxRuntimeTransaction{t.Root, t.Helper, t.TransactionID, r.Sequence,
                                              transaction_archive};
    };
    ops.pointer = [this](const uninstall::linuxPolicyPrivateDirectory&)
        -> sys::Result<std::optional<uninstall::linuxPolicyUninstallActive>> {
      if (!pointer) return std::optional<uninstall::linuxPolicyUninstallActive>{};
      uninstall::linuxPolicyUninstallActive active;
      active.TransactionID = *pointer;
      return std::optional<uninstall::linuxPolicyUninstallActive>(active);
    };
    ops.capture =
        [this](const config::AgentConfig&) -> sys::Result<policy::linuxNativePolicyPreservation> {
      return captured;
    };
    ops.configDigest = [this](const config::AgentConfig&) -> sys::Result<std::string> {
      if (config_sha256.empty())
        return sys::Failf("open /etc/harbex/agent.json: permission denied");
      return config_sha256;
    };
    ops.journal = [this](const config::AgentConfig&) -> sys::Status {
      if (!journal_ok) return sys::Failf("preservation journal is malformed");
      return sys::Ok();
    };
    ops.inspect = [this](const config::AgentConfig&,
                         const preservation::linuxPolicyPreparationCandidateRelease& c)
        -> sys::Result<preservation::linuxPolicyPreparationRuntime> {
      // Recorded before the failure is returned, so `inspected` is set even when the inspection
      // itself refuses.
      inspected = c;
      if (!inspect_ok) return sys::Failf("candidate service environment changed");
      return snapshot;
    };
    ops.health = [this](const config::AgentConfig&, long long pid) -> sys::Status {
      // One message covers both an unhealthy runtime and a question about the wrong process.
      if (!health_ok || pid != snapshot.NodePID) return sys::Failf("predecessor health is stale");
      return sys::Ok();
    };
    // The collector refuses a report of another policy than the one expected, as the real one
    // does; the candidate enforces `enforced_revision` and `enforced_scope`.
    ops.collect = [this](const config::AgentConfig&, const policy::linuxNativePolicyPreservation&,
                         const readback::linuxPolicyReadbackExpectedPolicy& expected,
                         const Receipt&, const preservation::linuxPolicyPreparationRuntime&)
        -> sys::Result<readback::linuxPolicyReadbackObservation> {
      // Kept before the comparison, so a test can read what was expected even if the report is
      // then refused.
      expected_seen = expected;
      // The expectation is built by the code under test and the enforced values belong to the
      // fake, so a disagreement shows up as a refusal here. For example, a receipt with
      // PolicyRevision 3 against an enforced revision of 4 ends with this stale message.
      if (expected.Revision != enforced_revision || expected.ScopeFingerprint != enforced_scope) {
        return sys::Failf("readback is stale, unsafe, or not the expected implicit policy");
      }
      return readback;
    };
    ops.commit = [this](const uninstall::linuxPolicyPrivateDirectory& dir, const Receipt& in_hand,
                        const Receipt& next) -> sys::Status {
      EXPECT_EQ(dir.Path(), uninstall_testing::kPrivateDir);
      // The commit must be given the receipt exactly as it was loaded, since that is what the file
      // is compared with before it is replaced. EXPECT is used here because ASSERT returns without
      // a value and does not compile in a function that returns a Status.
      EXPECT_EQ(in_hand, receipt);
      // A refused commit leaves `commits` untouched, so this case too can be checked for having
      // written nothing.
      if (!receipt_unchanged) {
        return sys::Failf("lifecycle receipt changed before reinstall verification commit");
      }
      commits.push_back(next);
      return sys::Ok();
    };
    return ops;
  }

  // The private directory as the installation opened it.
  uninstall::linuxPolicyPrivateDirectory dir() const {
    // Opened anew from the current config on each call, so it follows a test that replaces config,
    // as onDisk does.
    return uninstall::linuxPolicyPrivateDirectory::Open(config);
  }

  // Passes the fields rather than the constants, which lets a case spoil the lifecycle id, the
  // bundle, the record or the transaction before the call.
  sys::Result<sys::Json> verify() {
    return uninstall::LinuxNativePolicyUninstallVerifyReinstallWithOps(ops(), dir(), id, bundle,
                                                                       record, transaction);
  }
};

// The whole encoded answer is compared, so member order, the numeric schema and the final newline
// are part of the contract. The fresh report digest is not in the answer; it goes into the
// receipt.
TEST(ReinstallVerification, VerifiesTheHeldCandidateAndRecordsTheFreshReport) {
  World w;
  auto result = w.verify();
  ASSERT_TRUE(result) << result.error().Message();
  EXPECT_EQ(sys::EncodeIndent(*result),
            "{\n"
            "  \"candidate_host_sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "  \"device_epoch\": \"epoch-7\",\n"
                "  \"device_id\": \"dev-1\",\n"
                "  \"policy_sha256\": \"" +
                sys::SHA256Hex(kVersioned) +
                "\",\n"
                "  \"schema\": 1,\n"
                "  \"status\": \"reinstall_verified\",\n"
                "  \"transaction_id\": \"" +
                kLifecycle +
                "\"\n"
                "}\n");
  ASSERT_EQ(w.commits.size(), 1u);
  // Starts from the loaded receipt and changes two fields, so comparing the whole struct also
  // catches a change in a field that nobody thought to list.
  Receipt expected = w.receipt;
  expected.Phase = "verified";
  expected.ReinstallReportSHA256 = std::string(64, '9');
  EXPECT_EQ(w.commits[0], expected);

  // The candidate inspected is the one the receipt binds, with the hold's own paths.
  ASSERT_TRUE(w.inspected);
  EXPECT_EQ(w.inspected->Release.Sequence, 7u);
  EXPECT_EQ(w.inspected->Release.SHA256, w.record.SHA256);
  EXPECT_EQ(w.inspected->Release.Path, w.record.Path);
  // The receipt binds sequence, digest and path but no version text, so the version reaches the
  // inspection empty.
  EXPECT_EQ(w.inspected->Release.Version, "");
  ASSERT_TRUE(w.inspected->Transaction);
  // The caller's transaction still has sequence 0 and no archive. Finding 7 and the bundle digest
  // here shows that the inspection got the transaction proved by the journal and not the caller's
  // argument.
  EXPECT_EQ(*w.inspected->Transaction,
            (release::LinuxRuntimeTransaction{w.transaction.Root, w.transaction.Helper,
                                              kTransaction, 7, kReinstallBundle}));
  EXPECT_EQ(w.inspected->HoldControlPath, w.receipt.HoldControlPath);
  EXPECT_EQ(w.inspected->HoldSocketPath, w.receipt.HoldSocketPath);

  // The readback is held to the captured policy's lists, revision and scope.
  ASSERT_TRUE(w.expected_seen);
  // Despite its name, this field carries the digest of the policy bytes. The digest of the agent
  // configuration is the value of '1' characters in the receipt's ConfigSHA256.
  EXPECT_EQ(w.expected_seen->ConfigSHA256, sys::SHA256Hex(kVersioned));
  EXPECT_EQ(w.expected_seen->AllowedDirectories, std::vector<std::string>{"/srv/a"});
  EXPECT_EQ(w.expected_seen->BlockedCommands, std::vector<std::string>{"rm"});
}

// One refusal: what a case changes in the world, and the message it is refused with.
struct Refusal {
  const char* name;
  std::function<void(World&)> change;
  std::string message;
};

// Each case, on a world that `prepare` set up first, is refused by `run` with its message and
// commits nothing.
void expectRefusals(const std::vector<Refusal>& cases, const std::function<void(World&)>& prepare,
                    const std::function<std::string(World&)>& run) {
  // A new World for each case keeps one change from leaking into the next. The change runs after
  // `prepare` so that it can undo part of it: "never verified" sets the phase back to
  // "uninstalled" after `verified` has set it.
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    prepare(w);
    c.change(w);
    EXPECT_EQ(run(w), c.message);
    EXPECT_TRUE(w.commits.empty());
  }
}

// Causes that are refused by one check share one string, so the table also shows which conditions
// are grouped. Moving a condition to another check changes its message and fails here.
TEST(ReinstallVerification, RefusalsLeaveTheReceiptUnwritten) {
  const std::string binding = "native policy reinstall verification binding is invalid";
  const std::string unavailable = "exact unused uninstall policy receipt is unavailable";
  const std::string not_activated =
      "candidate runtime transaction is not the exact activated archive";
  const std::string authority =
      "stored uninstall policy authority does not match current enrollment and bytes";
  const std::string provenance =
      "predecessor runtime provenance does not match its explicit policy snapshot";
  const std::string fresh =
      "fresh candidate readback does not match the captured uninstall authority";
  const std::string stale = "readback is stale, unsafe, or not the expected implicit policy";
  // Failures of the operations surface in three ways. Those of the self check, health, collect and
  // commit are passed on as they are. The journal's text gets a prefix. Those of the transaction,
  // inspect and configDigest are replaced, so "candidate service environment changed" never
  // appears and the provenance message stands in for it. Keep this in mind when changing the text
  // in a fake: it may or may not have to change here.
  const std::vector<Refusal> cases = {
      {"not root", [](World& w) { w.root = false; }, binding},
      {"lifecycle id in upper case",
       [](World& w) { w.id = "0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9"; }, binding},
      {"record digest short", [](World& w) { w.record.SHA256 = "abc"; }, binding},
      {"bundle digest short", [](World& w) { w.bundle = "abc"; }, binding},
      {"sequence zero", [](World& w) { w.record.Sequence = 0; }, binding},
      {"transaction without helper", [](World& w) { w.transaction.Helper.clear(); }, binding},
      {"no pending receipt", [](World& w) { w.receipt.TransactionID.clear(); }, unavailable},
      {"receipt of another lifecycle", [](World& w) { w.receipt.TransactionID = kOther; },
       unavailable},
      {"another release sequence", [](World& w) { w.receipt.CandidateReleaseSequence = 8; },
       "candidate lifecycle cannot be rebound"},
      {"another runtime path", [](World& w) { w.receipt.CandidateRuntimePath = "/opt/x/h"; },
       "candidate lifecycle cannot be rebound"},
      {"verifier outside the candidate slot",
       [](World& w) {
         w.self_refusal =
             "reinstall verifier is not running from the exact recorded candidate release slot";
       },
       "reinstall verifier is not running from the exact recorded candidate release slot"},
      {"transaction committed, not activated", [](World& w) { w.transaction_status = "committed"; },
       not_activated},
      {"transaction of another archive",
       [](World& w) { w.transaction_archive = std::string(64, 'd'); }, not_activated},
      {"pointer absent", [](World& w) { w.pointer.reset(); },
       "candidate lifecycle pointer changed"},
      {"pointer names another lifecycle", [](World& w) { w.pointer = kOther; },
       "candidate lifecycle pointer changed"},
      {"candidate unit names no policy", [](World& w) { w.captured = {}; },
       "native policy preservation unavailable: existing enrollment without a verified "
       "predecessor policy requires reconciliation"},
      {"policy file group writable", [](World& w) { w.captured.info.mode = S_IFREG | 0664; },
       "canonical native policy file has unsafe ownership metadata"},
      {"policy file with two links", [](World& w) { w.captured.info.nlink = 2; },
       "canonical native policy file has unsafe ownership metadata"},
      {"policy inside a runtime tree",
       [](World& w) { w.captured.path = "/opt/harbex/policy.json"; },
       "explicit native policy is inside a runtime tree removed by the canonical uninstaller"},
      {"configuration cannot be digested", [](World& w) { w.config_sha256.clear(); },
       "protected enrollment config cannot be bound"},
      {"preservation journal unreadable", [](World& w) { w.journal_ok = false; },
       "native policy preparation journal requires recovery: preservation journal is malformed"},
      {"policy bytes changed since the capture",
       [](World& w) { w.receipt.PolicySHA256 = std::string(64, '2'); }, authority},
      {"configuration changed since the capture",
       [](World& w) { w.receipt.ConfigSHA256 = std::string(64, '2'); }, authority},
      {"another enrollment", [](World& w) { w.receipt.EnrollmentSHA256 = std::string(64, '3'); },
       authority},
      {"captured with a null scope fingerprint", [](World& w) { w.receipt.ScopeFingerprint = ""; },
       authority},
      {"captured epoch not a token", [](World& w) { w.receipt.DeviceEpoch = "epoch 7"; },
       authority},
      {"captured revision differs from the enforced one",
       [](World& w) { w.receipt.PolicyRevision = 3; }, stale},
      {"captured fingerprint differs from the enforced one",
       [](World& w) { w.enforced_scope = std::string(64, '4'); }, stale},
      {"candidate inspection fails", [](World& w) { w.inspect_ok = false; }, provenance},
      {"candidate unit names another policy",
       [](World& w) { w.snapshot.PolicyPath = "/var/lib/harbex/other.json"; }, provenance},
      {"connected runtime of another host",
       [](World& w) { w.snapshot.HostSHA256 = std::string(64, '5'); },
       "connected candidate runtime is not the exact bound release"},
      {"runtime not healthy", [](World& w) { w.health_ok = false; }, "predecessor health is stale"},
      {"report digest equal to the capture's",
       [](World& w) { w.readback.ReportSHA256 = w.receipt.ReportSHA256; }, fresh},
      {"report of another epoch", [](World& w) { w.readback.DeviceEpoch = "epoch-8"; }, fresh},
      {"report of another device", [](World& w) { w.readback.DeviceID = "dev-2"; }, fresh},
      {"report of another policy path",
       [](World& w) { w.readback.NativeConfigPath = "/var/lib/harbex/other.json"; }, fresh},
      {"already verified", [](World& w) { w.receipt.Phase = "verified"; },
       "uninstall lifecycle transition is invalid"},
      {"receipt changed before the commit", [](World& w) { w.receipt_unchanged = false; },
       "lifecycle receipt changed before reinstall verification commit"},
  };
  // Nothing to prepare: a new World already holds a pending receipt in the phase "uninstalled",
  // from which a verification may start.
  expectRefusals(
      cases, [](World&) {}, [](World& w) { return outcome(w.verify()); });
}

// A run of install-host killed after the verification recorded "verified" finds that receipt;
// the candidate it verified is read back once more through the same hold, and nothing is
// written.
sys::Status confirm(World& w) {
  // Takes the same arguments as the verification but yields a bare status, as there is no new
  // state to describe.
  return uninstall::LinuxNativePolicyConfirmReinstallWithOps(w.ops(), w.dir(), w.id, w.bundle,
                                                             w.record, w.transaction);
}

// Leaves a World as a finished verification would. The digest of '7' characters differs from the
// capture's 'f' and from the fresh '9', so the default readback counts as new against both earlier
// reports.
void verified(World& w) {
  w.receipt.Phase = "verified";
  w.receipt.ReinstallReportSHA256 = std::string(64, '7');
}

// The readback's digest, '9' characters, is neither recorded digest, so it passes as fresh. It is
// not stored: the receipt keeps the '7' digest of the first verification.
TEST(ReinstallConfirmation, ReadsTheVerifiedCandidateBackAgainAndWritesNothing) {
  World w;
  verified(w);
  EXPECT_EQ(outcome(confirm(w)), "ok");
  EXPECT_TRUE(w.commits.empty());
  // The same candidate as the verification's, held to the same policy.
  ASSERT_TRUE(w.inspected);
  EXPECT_EQ(w.inspected->Release.SHA256, w.record.SHA256);
  EXPECT_EQ(w.inspected->HoldControlPath, w.receipt.HoldControlPath);
  ASSERT_TRUE(w.expected_seen);
  EXPECT_EQ(w.expected_seen->Revision, 4);
  EXPECT_EQ(w.expected_seen->ScopeFingerprint, kScope);
}

// Anything short of the candidate this lifecycle verified, answering now through its hold, is
// refused, and install-host then only stages it.
TEST(ReinstallConfirmation, RefusesAnythingButTheVerifiedCandidateAnsweringNow) {
  // Covers a wrong phase as well as the right phase with no report digest: the phase "verified"
  // alone does not prove that a report was recorded.
  const std::string unrecorded = "reinstall verification was not recorded for this candidate";
  const std::string fresh =
      "fresh candidate readback does not match the captured uninstall authority";
  // Freshness is stricter here than in the verification, as two digests are now ruled out: the one
  // from the capture ('f') and the one the verification recorded ('7'). Repeating either gives the
  // `fresh` message, even though device, epoch and policy path are right.
  const std::vector<Refusal> cases = {
      {"never verified", [](World& w) { w.receipt.Phase = "uninstalled"; }, unrecorded},
      {"release already begun", [](World& w) { w.receipt.Phase = "releasing"; }, unrecorded},
      {"verified without a report digest",
       [](World& w) { w.receipt.ReinstallReportSHA256.clear(); }, unrecorded},
      {"receipt of another lifecycle", [](World& w) { w.receipt.TransactionID = kOther; },
       "exact unused uninstall policy receipt is unavailable"},
      {"another release sequence", [](World& w) { w.receipt.CandidateReleaseSequence = 8; },
       "candidate lifecycle cannot be rebound"},
      {"another host digest",
       [](World& w) { w.receipt.CandidateHostSHA256 = std::string(64, 'd'); },
       "candidate lifecycle cannot be rebound"},
      {"another installer transaction",
       [](World& w) { w.receipt.CandidateTransactionID = kLifecycle; },
       "candidate lifecycle cannot be rebound"},
      {"verifier outside the candidate slot",
       [](World& w) { w.self_refusal = "reinstall verifier is not running from the exact slot"; },
       "reinstall verifier is not running from the exact slot"},
      {"transaction committed meanwhile", [](World& w) { w.transaction_status = "committed"; },
       "candidate runtime transaction is not the exact activated archive"},
      {"pointer names another lifecycle", [](World& w) { w.pointer = kOther; },
       "candidate lifecycle pointer changed"},
      {"candidate inspection fails", [](World& w) { w.inspect_ok = false; },
       "predecessor runtime provenance does not match its explicit policy snapshot"},
      {"connected runtime of another host",
       [](World& w) { w.snapshot.HostSHA256 = std::string(64, '5'); },
       "connected candidate runtime is not the exact bound release"},
      {"runtime not healthy", [](World& w) { w.health_ok = false; }, "predecessor health is stale"},
      {"runtime enforces another revision", [](World& w) { w.enforced_revision = 5; },
       "readback is stale, unsafe, or not the expected implicit policy"},
      {"report the verification recorded, replayed",
       [](World& w) { w.readback.ReportSHA256 = w.receipt.ReinstallReportSHA256; }, fresh},
      {"report the capture saw", [](World& w) { w.readback.ReportSHA256 = w.receipt.ReportSHA256; },
       fresh},
      {"report of another policy path",
       [](World& w) { w.readback.NativeConfigPath = "/var/lib/harbex/other.json"; }, fresh},
  };
  // `verified` runs before each change, so the cases start from a receipt that would be confirmed
  // and then spoil one thing.
  expectRefusals(cases, verified, [](World& w) { return outcome(confirm(w)); });
}

// The test program is no release slot's native host, so the real self check refuses before the
// candidate is inspected or read back.
TEST(ReinstallVerification, RefusesAVerifierOutsideTheCandidateSlot) {
  World w;
  uninstall::linuxPolicyReinstallOps ops = w.ops();
  // The fake self check would accept, because self_refusal is not set. Only this operation is
  // real; the others still answer from the World, so nothing else can be the cause of the refusal.
  ops.selfCheck = uninstall::defaultLinuxPolicyReinstallOps().selfCheck;
  auto result = uninstall::LinuxNativePolicyUninstallVerifyReinstallWithOps(
      ops, w.dir(), kLifecycle, w.bundle, w.record, w.transaction);
  EXPECT_EQ(outcome(result),
            "reinstall verifier is not running from the exact recorded candidate release slot");
  EXPECT_FALSE(w.inspected);
  EXPECT_FALSE(w.expected_seen);
}

// The verification binds exactly what the first binding recorded: the transaction it proves is
// the validated one, and what it writes besides the phase and the report digest is the receipt
// as loaded.
TEST(ReinstallVerification, WritesOnlyThePhaseAndTheReportDigest) {
  World w;
  // Another value than the default '9', so that the digest found in the commit is seen to come
  // from this observation.
  w.readback.ReportSHA256 = std::string(64, '8');
  ASSERT_TRUE(w.verify());
  ASSERT_EQ(w.commits.size(), 1u);
  Receipt written = w.commits[0];
  EXPECT_EQ(written.Phase, "verified");
  EXPECT_EQ(written.ReinstallReportSHA256, std::string(64, '8'));
  // Putting the two expected changes back makes the written receipt equal to the loaded one,
  // unless some other field was touched.
  written.Phase = w.receipt.Phase;
  written.ReinstallReportSHA256 = w.receipt.ReinstallReportSHA256;
  EXPECT_EQ(written, w.receipt);
}

// A versionless policy is expected as the preparation that materialized it recorded it.
TEST(ReinstallVerification, VersionlessPolicyNeedsThePreparationAuthority) {
  // Without a fileAccessPolicy member the bytes carry neither a revision nor a scope, so both have
  // to come from the receipt.
  const std::string versionless =
      R"({"allowedDirectories":["/srv/a"],"allowedFiles":[],"blockedCommands":[]})";
  // The receipt's policy digest has to follow the new bytes, or the run would stop earlier at the
  // check of stored authority. Revision 0 stands for a policy without a version, and the fake
  // runtime has to enforce the same number.
  auto setUp = [&](World& w) {
    w.captured.bytes = versionless;
    w.receipt.PolicySHA256 = sys::SHA256Hex(versionless);
    w.receipt.PolicyRevision = 0;
    w.enforced_revision = 0;
  };
  World without;
  setUp(without);
  EXPECT_EQ(outcome(without.verify()),
            "versionless explicit policy lacks exact held-observation journal authority");

  World with;
  setUp(with);
  // These three preparation fields are the whole difference from the World refused above. They
  // name the report, the policy bytes and the epoch under which the versionless policy was
  // recorded.
  with.receipt.PreparationReportSHA256 = std::string(64, '6');
  with.receipt.PreparationPolicySHA256 = sys::SHA256Hex(versionless);
  with.receipt.PreparationEpoch = "epoch-6";
  auto result = with.verify();
  ASSERT_TRUE(result) << result.error().Message();
  ASSERT_TRUE(with.expected_seen);
  EXPECT_EQ(with.expected_seen->Revision, 0);
  // The bytes name no scope, so this value can only have come from the receipt.
  EXPECT_EQ(with.expected_seen->ScopeFingerprint, kScope);
  EXPECT_EQ(with.expected_seen->AllowedDirectories, std::vector<std::string>{"/srv/a"});
}

// ---- the held readback -----------------------------------------------------------------------

// The hold's files as the candidate startup hold placed them, and a runtime that answers.
struct HeldWorld {
  World base;
  std::string marker;
  std::string drop_in;
  // The snapshot's UnitSHA256 is the digest of this same text. A single added newline is enough to
  // be refused as a changed unit.
  std::string unit = "unit";
  // The policy file as it reads after the collector has answered, apart from base.captured, which
  // is how it was before. The two start equal, and a case makes them differ to act out a change
  // during the readback.
  policy::linuxNativePolicyPreservation policy_now;
  std::string config_now;
  bool collect_ok = true;
  // Set as soon as the collector is called, so an empty value means that the run was refused
  // before it asked the runtime anything.
  std::optional<readback::linuxPolicyReadbackBinding> bound;
  readback::linuxPolicyReadbackExpectedPolicy expected;

  // The marker is rebuilt with the same lease and time that World used for its receipt, so its
  // digest agrees with HoldControlSHA256. Changing the lease or the time in one constructor needs
  // the same change in the other.
  HeldWorld() {
    const uninstall::linuxPolicyHoldPaths hold = uninstall::linuxPolicyHoldPathsFor(base.config);
    marker = uninstall::linuxPolicyHoldMarkerBytes(kReinstallLease, "2030-01-02T03:04:05.123Z");
    drop_in = uninstall::linuxPolicyHoldDropInBytes(hold.Marker, hold.Socket);
    policy_now = base.captured;
    config_now = base.config_sha256;
    expected.ConfigSHA256 = sys::SHA256Hex(kVersioned);
    expected.ScopeFingerprint = kScope;
    expected.Revision = 4;
    expected.AllowedDirectories = {"/srv/a"};
    // World leaves these unset because its fakes do not need them; here they feed the binding. The
    // paths fit together: the link /opt/harbex/current points to releases/r7, so Entry, which goes
    // through the link, resolves to EntryResolved. CurrentTargetSHA256 is the digest of the link's
    // text and not of a file.
    base.snapshot.NodePath = "/opt/harbex/runtimes/node/bin/node";
    base.snapshot.NodeSHA256 = sys::SHA256Hex("node");
    base.snapshot.CurrentTargetSHA256 = sys::SHA256Hex("releases/r7");
    base.snapshot.EntryResolved = "/opt/harbex/releases/r7/dist/src/agent-cli.js";
    base.snapshot.Entry = "/opt/harbex/current/dist/src/agent-cli.js";
    base.snapshot.EntrySHA256 = sys::SHA256Hex("entry");
    base.snapshot.CurrentLink = "/opt/harbex/current";
    base.snapshot.CurrentTarget = "releases/r7";
    base.snapshot.HostStart = "777";
    base.snapshot.RuntimeUID = 65534;
  }

  // The local `hold` is copied into the lambdas because they are called after this function has
  // returned. Each file operation also checks the path it is asked for, so reading the wrong file
  // fails even when the content would match.
  uninstall::linuxPolicyHeldReadbackOps ops() {
    const uninstall::linuxPolicyHoldPaths hold = uninstall::linuxPolicyHoldPathsFor(base.config);
    uninstall::linuxPolicyHeldReadbackOps ops;
    ops.readMarker = [this, hold](const std::string& path) -> sys::Result<std::string> {
      EXPECT_EQ(path, hold.Marker);
      // Empty text stands for an absent marker. The caller turns this error into "candidate hold
      // marker changed", so absent and altered look the same from outside.
      if (marker.empty()) return sys::Failf("open {}: no such file or directory", path);
      return marker;
    };
    ops.hash = [this, hold](const std::string& path) -> sys::Result<std::string> {
      EXPECT_EQ(path, hold.DropIn);
      return sys::SHA256Hex(drop_in);
    };
    ops.readUnit =
        [this](const std::string& path) -> sys::Result<policy::NativePolicyFileSnapshot> {
      EXPECT_EQ(path, base.snapshot.UnitPath);
      return policy::NativePolicyFileSnapshot{unit, {}};
    };
    ops.collect = [this](const readback::linuxPolicyReadbackBinding& binding)
        -> sys::Result<readback::linuxPolicyReadbackObservation> {
      bound = binding;
      if (!collect_ok) return sys::Failf("readback socket identity is invalid");
      return base.readback;
    };
    ops.readPolicy =
        [this](const std::string& path) -> sys::Result<policy::NativePolicyFileSnapshot> {
      EXPECT_EQ(path, kPolicyPath);
      // Gives back the file's metadata with its bytes, which is what lets the readback notice a
      // replacement by an identical copy: same bytes, but inode 100 where 99 was captured.
      return policy::NativePolicyFileSnapshot{policy_now.bytes, policy_now.info};
    };
    ops.configDigest = [this](const config::AgentConfig&) -> sys::Result<std::string> {
      return config_now;
    };
    return ops;
  }

  sys::Result<readback::linuxPolicyReadbackObservation> collect() {
    // The config, the captured policy and the receipt are passed as pointers. A null config or a
    // null receipt is refused as an incomplete binding.
    return uninstall::collectHeldLinuxUninstallCandidateReadbackWithOps(
        ops(), &base.config, &base.captured, expected, &base.receipt, base.snapshot);
  }
};

TEST(HeldCandidateReadback, ReadsBackThroughTheHoldInPlace) {
  HeldWorld h;
  auto observed = h.collect();
  ASSERT_TRUE(observed) << observed.error().Message();
  EXPECT_EQ(*observed, h.base.readback);
  ASSERT_TRUE(h.bound);
  const readback::linuxPolicyReadbackBinding& b = *h.bound;
  const uninstall::linuxPolicyHoldPaths hold = uninstall::linuxPolicyHoldPathsFor(h.base.config);
  // The expected values below come from this test, so this checks separately that the binding also
  // passes the validator of the readback module.
  EXPECT_TRUE(readback::validLinuxPolicyReadbackBinding(b));
  // The service is named by the last part of the unit path, harbex-agent.service, and not by the
  // full path.
  EXPECT_EQ(b.Service, "harbex-agent.service");
  EXPECT_EQ(b.UnitPath, h.base.snapshot.UnitPath);
  EXPECT_EQ(b.UnitSHA256, h.base.snapshot.UnitSHA256);
  EXPECT_EQ(b.DropInPath, hold.DropIn);
  EXPECT_EQ(b.DropInSHA256, sys::SHA256Hex(h.drop_in));
  EXPECT_EQ(b.SocketPath, hold.Socket);
  EXPECT_EQ(b.ControlPath, hold.Marker);
  EXPECT_EQ(b.ControlSHA256, sys::SHA256Hex(h.marker));
  EXPECT_EQ(b.NativeConfigPath, kPolicyPath);
  EXPECT_EQ(b.DeviceID, "dev-1");
  EXPECT_EQ(b.DeviceEpoch, "epoch-7");
  EXPECT_EQ(b.LeaseID, kReinstallLease);
  // The same reason stands in the marker, so the binding and the hold's control file tell the
  // runtime one story.
  EXPECT_EQ(b.Reason, "owner_file_policy_recovery");
  EXPECT_EQ(b.HostPath, h.base.snapshot.HostPath);
  // The resolved path under releases/r7, while EntryArg below keeps the path through the `current`
  // link. Swapping them would go unnoticed by a check that only asks for an existing file, so both
  // are pinned here.
  EXPECT_EQ(b.ReleaseEntry, h.base.snapshot.EntryResolved);
  EXPECT_EQ(b.ReleaseSHA256, h.base.snapshot.EntrySHA256);
  EXPECT_EQ(b.EntryArg, h.base.snapshot.Entry);
  // The host process, 5100, and not its Node child, 5101. The start value goes with it, because a
  // pid alone can be reused by a later process.
  EXPECT_EQ(b.MainPID, 5100);
  EXPECT_EQ(b.MainStart, "777");
  EXPECT_EQ(b.RuntimeUID, 65534);
  ASSERT_TRUE(b.ExpectedPolicy);
  EXPECT_EQ(*b.ExpectedPolicy, h.expected);
}

// Each case starts from a HeldWorld that passes and must end with one exact message. The first
// ones are refused on the receipt alone, the next on paths and files of the hold, and the last on
// what changed while the collector was running.
TEST(HeldCandidateReadback, Refusals) {
  struct Case {
    const char* name;
    std::function<void(HeldWorld&)> change;
    std::string message;
  };
  const std::string incomplete = "candidate held readback receipt binding is incomplete";
  const std::string marker = "candidate hold marker changed";
  const std::string policy = "captured policy changed during candidate held readback";
  const std::vector<Case> cases = {
      {"no lease", [](HeldWorld& h) { h.base.receipt.HoldLeaseID.clear(); }, incomplete},
      {"lease not a UUID", [](HeldWorld& h) { h.base.receipt.HoldLeaseID = "lease"; }, incomplete},
      {"marker digest missing", [](HeldWorld& h) { h.base.receipt.HoldControlSHA256.clear(); },
       incomplete},
      {"drop-in digest short", [](HeldWorld& h) { h.base.receipt.HoldDropInSHA256 = "ab"; },
       incomplete},
      {"receipt bound to another host",
       [](HeldWorld& h) { h.base.receipt.CandidateHostSHA256 = std::string(64, '5'); }, incomplete},
      {"no captured epoch", [](HeldWorld& h) { h.base.receipt.DeviceEpoch.clear(); }, incomplete},
      {"marker path moved",
       [](HeldWorld& h) { h.base.receipt.HoldControlPath = "/var/lib/elsewhere/hold.json"; },
       "candidate hold paths changed"},
      {"socket path moved",
       [](HeldWorld& h) { h.base.receipt.HoldSocketPath = "/run/elsewhere.sock"; },
       "candidate hold paths changed"},
      {"drop-in path moved", [](HeldWorld& h) { h.base.receipt.HoldDropInPath = "/etc/x.conf"; },
       "candidate hold paths changed"},
      {"marker missing", [](HeldWorld& h) { h.marker.clear(); }, marker},
      {"marker with its members reordered",
       [](HeldWorld& h) {
         // Carries the same four members with the same values, so a comparison of parsed JSON
         // would accept it. The refusal shows that the marker is bound by its bytes.
         h.marker = R"({"leaseId":")" + kReinstallLease +
                    R"(","schema":"harbex.native-file-policy-control.v1","reason":)"
                    R"("owner_file_policy_recovery","issuedAt":"2030-01-02T03:04:05.123Z"})"
                    "\n";
       },
       marker},
      {"drop-in with one more blank line", [](HeldWorld& h) { h.drop_in += "\n"; },
       "candidate hold environment changed"},
      {"unit rewritten", [](HeldWorld& h) { h.unit = "unit\n"; }, "candidate service unit changed"},
      // The receipt's digest is of a marker of another lease: the digests agree, the lease not.
      {"marker of another lease",
       [](HeldWorld& h) {
         h.marker = uninstall::linuxPolicyHoldMarkerBytes("11111111-2222-4333-8444-555555555555",
                                                          "2030-01-02T03:04:05.123Z");
         // Without this line the case would end at the digest comparison with "candidate hold
         // marker changed" and would never reach the check of the lease.
         h.base.receipt.HoldControlSHA256 = sys::SHA256Hex(h.marker);
       },
       "candidate hold marker schema or lease is invalid"},
      {"collector refuses", [](HeldWorld& h) { h.collect_ok = false; },
       "readback socket identity is invalid"},
      {"policy bytes changed during the readback", [](HeldWorld& h) { h.policy_now.bytes += " "; },
       policy},
      {"policy replaced by an identical copy", [](HeldWorld& h) { h.policy_now.info.ino = 100; },
       policy},
      {"configuration changed during the readback",
       [](HeldWorld& h) { h.config_now = std::string(64, '7'); },
       "retained enrollment changed during candidate held readback"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop for a clean start; collect() makes its operations after the change has
    // been applied.
    HeldWorld h;
    c.change(h);
    EXPECT_EQ(outcome(h.collect()), c.message);
  }
}

TEST(HeldCandidateReadback, RefusesWhatIsMissing) {
  HeldWorld h;
  const uninstall::linuxPolicyHeldReadbackOps ops = h.ops();
  EXPECT_EQ(outcome(uninstall::collectHeldLinuxUninstallCandidateReadbackWithOps(
                ops, nullptr, &h.base.captured, h.expected, &h.base.receipt, h.base.snapshot)),
            "candidate held readback receipt binding is incomplete");
  EXPECT_EQ(outcome(uninstall::collectHeldLinuxUninstallCandidateReadbackWithOps(
                ops, &h.base.config, &h.base.captured, h.expected, nullptr, h.base.snapshot)),
            "candidate held readback receipt binding is incomplete");
  // Neither call got as far as the collector, so a missing argument is refused before the runtime
  // is contacted.
  EXPECT_FALSE(h.bound);
}

// ---- on disk ---------------------------------------------------------------------------------

class ReinstallOnDisk : public ::testing::Test {
 protected:
  // Skipping in SetUp keeps the test body from running, so the tests of this fixture need no check
  // of their own.
  void SetUp() override {
    if (!harbex::testing::canUsePrivateHost()) {
      GTEST_SKIP() << "needs root for a private mount namespace";
    }
  }
};

// The lifecycle of a Standard host as the candidate startup hold left it, with the real loader,
// pointer, configuration digest, journal read and receipt commit; the candidate's runtime is
// the fakes'.
World onDisk(uninstall_testing::StandardHost& h) {
  // Joins two sources: the policy, config and basic receipt come from the host on disk, the
  // candidate and hold fields from World. The policy is replaced before h.receipt() is called,
  // because the receipt's policy digest comes from there and must match the bytes that are
  // captured below.
  World w;
  h.policy = R"({"allowedDirectories":["/srv/data"],"allowedFiles":[],"blockedCommands":[]})";
  uninstall_testing::put(h.policy_path, h.policy, 0644);
  Receipt r = h.receipt();
  const Receipt& held = w.receipt;
  r.CandidateHostSHA256 = held.CandidateHostSHA256;
  r.CandidateBundleSHA256 = held.CandidateBundleSHA256;
  r.CandidateReleaseSequence = held.CandidateReleaseSequence;
  r.CandidateTransactionID = held.CandidateTransactionID;
  r.CandidateTransactionRoot = held.CandidateTransactionRoot;
  r.CandidateTransactionHelper = held.CandidateTransactionHelper;
  r.CandidateRuntimePath = held.CandidateRuntimePath;
  r.HoldControlPath = held.HoldControlPath;
  r.HoldSocketPath = held.HoldSocketPath;
  r.HoldDropInPath = held.HoldDropInPath;
  r.HoldLeaseID = held.HoldLeaseID;
  r.HoldControlBytes = held.HoldControlBytes;
  r.HoldControlSHA256 = held.HoldControlSHA256;
  r.HoldDropInSHA256 = held.HoldDropInSHA256;
  // A versionless policy, kept on the authority of the preparation that materialized it.
  r.ScopeFingerprint = kScope;
  // The policy set above has no version, so the receipt needs revision 0 together with the three
  // preparation fields. Without them the verification refuses for lack of journal authority.
  r.PolicyRevision = 0;
  r.PreparationReportSHA256 = std::string(64, '6');
  r.PreparationPolicySHA256 = sys::SHA256Hex(h.policy);
  r.PreparationEpoch = "epoch-6";
  w.receipt = r;
  w.config = h.config;
  w.snapshot.Config = h.config;
  w.captured.path = h.policy_path;
  w.captured.bytes = h.policy;
  w.captured.hash = sys::SHA256Raw(h.policy);
  // Read from the real file, so that mode, links and inode are the actual ones. The file must have
  // been written by then, as the result is used without checking it for an error.
  w.captured.info = policy::readNativePolicySnapshot(h.policy_path)->info;
  w.captured.environment = h.environment;
  w.enforced_revision = 0;
  w.snapshot.PolicyPath = h.policy_path;
  // The report has to name the device and policy path of this host. With World's own "dev-1" it
  // would be refused as not fresh.
  w.readback.DeviceID = h.config.DeviceID;
  w.readback.NativeConfigPath = h.policy_path;
  h.store(r);
  // A stored receipt is not enough: a lifecycle without its pointer is refused, as the last test
  // shows.
  h.point();
  // Returning by value is fine here because no ops table has been taken from this World yet; its
  // lambdas would point at the object being returned.
  return w;
}

// What touches the receipt, the pointer, the configuration and the journal is real. Root, self
// check, transaction, capture, inspection, health and readback stay fake, since no candidate is
// running. The caller's World must outlive the result.
uninstall::linuxPolicyReinstallOps onDiskOps(World& w) {
  uninstall::linuxPolicyReinstallOps ops = w.ops();
  const uninstall::linuxPolicyReinstallOps real = uninstall::defaultLinuxPolicyReinstallOps();
  ops.loadReceipt = real.loadReceipt;
  ops.pointer = real.pointer;
  ops.configDigest = real.configDigest;
  ops.journal = real.journal;
  ops.commit = real.commit;
  return ops;
}

std::string phaseOnDisk(const uninstall_testing::StandardHost& h) {
  auto read = h.read(kLifecycle);
  if (!read) return read.failure->error.Message();
  // Four characters are enough to tell the filler digests apart: "verified 9999" is the first
  // report, "verified 8888" would be the second. An empty digest leaves just the phase and a
  // trailing space.
  return read.receipt.Phase + " " + read.receipt.ReinstallReportSHA256.substr(0, 4);
}

TEST_F(ReinstallOnDisk, VerifiesOnceThenRefusesByTheTransition) {
  const std::vector<std::string> got = harbex::testing::inPrivateHost([] {
    uninstall_testing::StandardHost h;
    World w = onDisk(h);
    std::vector<std::string> out;
    uninstall::linuxPolicyReinstallOps ops = onDiskOps(w);
    out.push_back(outcome(uninstall::LinuxNativePolicyUninstallVerifyReinstallWithOps(
        ops, w.dir(), kLifecycle, w.bundle, w.record, w.transaction)));
    out.push_back(phaseOnDisk(h));
    // w.receipt still holds the state before the run, because the real commit writes to disk and
    // not to the World.
    Receipt expected = w.receipt;
    expected.Phase = "verified";
    expected.ReinstallReportSHA256 = w.readback.ReportSHA256;
    out.push_back(uninstall::linuxPolicyRecordUnchanged(h.dir(), expected)
                      ? "only the phase and the report digest changed"
                      : "other fields changed");
    // A new digest, so the second refusal cannot be blamed on a repeated report. What is left is
    // the phase: the stored receipt is already "verified", and the 9999 read back afterwards shows
    // that the new report was not stored.
    w.readback.ReportSHA256 = std::string(64, '8');
    out.push_back(outcome(uninstall::LinuxNativePolicyUninstallVerifyReinstallWithOps(
        ops, w.dir(), kLifecycle, w.bundle, w.record, w.transaction)));
    out.push_back(phaseOnDisk(h));
    return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "ok", "verified 9999", "only the phase and the report digest changed",
                     "uninstall lifecycle transition is invalid", "verified 9999"}));
}

// A writer that replaced the receipt while the candidate was read back keeps its version.
TEST_F(ReinstallOnDisk, KeepsAReceiptChangedDuringTheReadback) {
  const std::vector<std::string> got = harbex::testing::inPrivateHost([] {
    uninstall_testing::StandardHost h;
    World w = onDisk(h);
    uninstall::linuxPolicyReinstallOps ops = onDiskOps(w);
    // Copied before ops.collect is replaced; the new function calls the copy, and calling
    // ops.collect instead would recurse without end.
    const auto collect = ops.collect;
    ops.collect = [&](const config::AgentConfig& c, const policy::linuxNativePolicyPreservation& p,
                      const readback::linuxPolicyReadbackExpectedPolicy& e, const Receipt& r,
                      const preservation::linuxPolicyPreparationRuntime& s) {
      // The store happens after the verification has loaded its receipt and before it commits.
      // Only the capture time differs and the phase is still "uninstalled", so a commit that
      // checked no more than the phase would overwrite it.
      Receipt other = w.receipt;
      other.CapturedAt = "2026-03-04T05:06:08Z";
      h.store(other);
      return collect(c, p, e, r, s);
    };
    std::vector<std::string> out;
    out.push_back(outcome(uninstall::LinuxNativePolicyUninstallVerifyReinstallWithOps(
        ops, w.dir(), kLifecycle, w.bundle, w.record, w.transaction)));
    // The message alone would not prove that nothing was written. The changed capture time still
    // on disk does.
    auto read = h.read(kLifecycle);
    out.push_back(read ? read.receipt.Phase + " " + read.receipt.CapturedAt : "unreadable");
    return out;
  });
  EXPECT_EQ(got,
            (std::vector<std::string>{"lifecycle receipt changed before reinstall verification "
                                      "commit",
                                      "uninstalled 2026-03-04T05:06:08Z"}));
}

// The capture given a receipt does not capture again: it verifies the held candidate. Here the
// lifecycle has no pointer, which a capture would take for an orphan receipt and the
// verification refuses as a changed pointer.
TEST_F(ReinstallOnDisk, TheCaptureGivenAReceiptVerifiesTheHeldCandidate) {
  const std::vector<std::string> got = harbex::testing::inPrivateHost([] {
    uninstall_testing::StandardHost h;
    h.config_bytes = R"({"device_id":"device-1","device_token":"token-1"})";
    uninstall_testing::put(h.config.Path, h.config_bytes, 0600);
    const Receipt r = h.receipt();
    // The receipt is stored but h.point() is not called, which is what makes the two calls below
    // end differently.
    h.store(r);
    // Elements of a braced list are evaluated from left to right, so the call with the receipt
    // runs first. It is refused without removing the receipt, and the second call, given none,
    // then finds the same file and takes it for an orphan.
    return std::vector<std::string>{
        outcome(uninstall::linuxNativePolicyUninstallCapture(&r, sys::Clock::Real())),
        outcome(uninstall::linuxNativePolicyUninstallCapture(nullptr, sys::Clock::Real()))};
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "candidate lifecycle pointer changed",
                     "orphaned uninstall policy receipt requires explicit recovery"}));
}

}  // namespace
}  // namespace harbex::host
