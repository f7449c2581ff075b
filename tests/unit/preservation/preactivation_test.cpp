/*
 * Exercises recovery from a failure before activation in three parts: the check of a signed
 * delivery against root-owned trust files, the one journal shape that may be recovered, and the
 * command that joins these steps. The delivery tests need root and run a small verifier script on
 * real files in a temporary directory; the script takes its exit status from a file beside it. The
 * journal tests start from one accepted journal and vary it row by row. The command tests reuse
 * that journal, but replace each operation by a function that logs its call and returns a preset
 * result, so the order of steps, the release of the lock and the final document can be compared.
 */
#include "host/preservation/preactivation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/records/preparation.hpp"
#include "preservation/preservation_test_support.hpp"
#include "support/temp_env_fixture.hpp"
#include "sys/json.hpp"

namespace harbex::host {
namespace {

namespace stdfs = std::filesystem;
using namespace testing_preservation;

// A stand-in release verifier: it records its arguments beside itself, prints to both streams
// (which nobody may see) and exits with the status written in "status" beside it.
constexpr std::string_view kStandinVerifier = R"(import json, os, sys
here = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(here, "argv.json"), "w") as f:
    json.dump(sys.argv, f)
print("verifier says: secret envelope detail")
print("verifier complains", file=sys.stderr)
status = open(os.path.join(here, "status")).read().strip()
if status == "kill":
    os.kill(os.getpid(), 9)
sys.exit(int(status))
)";

// Gives `p` to `uid` (group root).
void own(const std::string& p, uid_t uid) { ASSERT_EQ(::chown(p.c_str(), uid, 0), 0) << p; }

// Exactly 40 characters; the rows with 39 and 41 are made from it by removing or adding one.
const std::string kCommit = "0123456789abcdef0123456789abcdef01234567";
// Each digest repeats a letter of its own, so two that were swapped on the verifier's command line
// would show in the comparison.
const std::string kArtifact = std::string(64, 'a');
const std::string kInstaller = std::string(64, 'b');
const std::string kPinned = std::string(64, 'e');

class PreactivationDelivery : public testing::TempEnvTest {
 protected:
  PreactivationDelivery() : TempEnvTest({}) {}
  void SetUp() override {
    // Skips before anything is created. The tests give files to another user and expect files made
    // by this process to count as root's, and neither works without uid 0.
    if (::geteuid() != 0) GTEST_SKIP() << "the trust roots are root's";
    TempEnvTest::SetUp();
    trust_ = dir_ + "/trust";
    // The modes of both directories are then set by chmod, because create_directory alone leaves
    // them to the umask, and a directory that others may write would be refused.
    stdfs::create_directory(trust_);
    ::chmod(trust_.c_str(), 0755);
    ::chmod(dir_.c_str(), 0755);
    // Has no execute permission, so it can run only as an argument to the interpreter.
    writeFile(verifier(), kStandinVerifier, 0644);
    // The script strips the line feed and exits with 0, so a delivery passes unless a test changes
    // something.
    writeFile(trust_ + "/status", "0\n", 0644);
    writeFile(key(), "-----BEGIN PUBLIC KEY-----\n", 0644);
    writeFile(checkpoint(), "{}\n", 0644);
    writeFile(envelope(), "{\"signed\":true}\n", 0644);
  }
  std::string verifier() const { return trust_ + "/verifier.py"; }
  std::string key() const { return trust_ + "/release.pub.pem"; }
  std::string checkpoint() const { return trust_ + "/checkpoint.json"; }
  // Kept outside the trust directory, so it is reached by a path of its own and rows that alter
  // trust_ leave its protection as it was.
  std::string envelope() const { return dir_ + "/envelope.json"; }

  // Filled by position, so this order must follow the struct's fields. Many neighbours are plain
  // strings, and a swap among them would still compile. The three numbers are the sequence, the
  // archive size and the installer size.
  preservation::linuxPreactivationDelivery delivery() const {
    return {envelope(), verifier(), key(),      checkpoint(), kPinned, "2.4.0",
            kCommit,    kArtifact,  kInstaller, 17,           123456,  789};
  }
  // Passes the temporary files as the trust roots in place of the fixed paths under /etc, which
  // lets the tests alter them. The result is "ok" or the error's message, so each row can compare
  // a single text.
  std::string verify(const preservation::linuxPreactivationDelivery& d) const {
    return outcome(preservation::verifyLinuxPreactivationDeliveryWithTrust(
        verifier(), key(), checkpoint(), kPinned, d));
  }
  std::string trust_;
};

constexpr std::string_view kTrustRoots =
    "pre-activation recovery trust roots are not the Standard installation trust roots";
constexpr std::string_view kCheckpoint =
    "pre-activation recovery checkpoint is not the Standard installation checkpoint";
// Shared by all checks of the delivery's own fields: a missing version, a zero number, a digest of
// the wrong shape or a path that is not absolute and clean.
constexpr std::string_view kIncomplete =
    "pre-activation recovery signed-delivery binding is incomplete";
// Covers a file that is missing and one reached through a link. Wrong owners and modes have the
// second message, and an empty file or a directory the third.
constexpr std::string_view kUnavailable = "pre-activation recovery trust path is unavailable";
constexpr std::string_view kNotProtected =
    "pre-activation recovery trust path is not root protected";
constexpr std::string_view kNotRegular = "pre-activation recovery trust file is not regular";
// Says only that the run failed; neither the script's exit status nor its output finds its way
// into it.
constexpr std::string_view kFailed = "pre-activation recovery signed delivery verification failed";

TEST_F(PreactivationDelivery, RunsTheVerifierWithExactlyTheDeliveredArguments) {
  EXPECT_EQ(verify(delivery()), "ok");
  const sys::Json argv = sys::Decode(slurp(trust_ + "/argv.json")).value();
  // The list starts with the script because Python's sys.argv leaves out the interpreter. Numbers
  // are passed as decimal text, and the edition is a fixed word that no field of the delivery
  // supplies.
  const sys::Json expected = {verifier(),  "--envelope",       envelope(), "--public-key",
                              key(),       "--pinned-spki",    kPinned,    "--edition",
                              "standard",  "--version",        "2.4.0",    "--sequence",
                              "17",        "--source-commit",  kCommit,    "--artifact-sha256",
                              kArtifact,   "--artifact-size",  "123456",   "--installer-sha256",
                              kInstaller,  "--installer-size", "789",      "--checkpoint",
                              checkpoint()};
  EXPECT_EQ(argv, expected);
}

// One row per check of the signed delivery, in the order they are made.
TEST_F(PreactivationDelivery, Checks) {
  struct Row {
    std::string name;
    std::function<void(preservation::linuxPreactivationDelivery&)> change;
    std::string_view want;
  };
  // The values are held to different standards. The pinned digest must equal the trusted text, so
  // upper case is refused, while the archive digest need only be 64 hexadecimal digits of either
  // case. The commit is checked for length alone: 20 'Z' and 20 spaces pass. The row for another
  // checkpoint names the key, a file that exists and is root's, to show that being protected does
  // not make it the right file.
  const std::vector<Row> rows = {
      {"another verifier", [&](auto& d) { d.Verifier = dir_ + "/verifier.py"; }, kTrustRoots},
      {"another key", [&](auto& d) { d.PublicKey = trust_ + "/other.pem"; }, kTrustRoots},
      {"the pinned digest in upper case", [](auto& d) { d.PinnedSPKI = std::string(64, 'E'); },
       kTrustRoots},
      {"no pinned digest", [](auto& d) { d.PinnedSPKI.clear(); }, kTrustRoots},
      // A redundant spelling names the trusted script and passes the comparison, but only a
      // clean path is handed to the interpreter.
      {"the verifier through a current-directory component",
       [&](auto& d) { d.Verifier = trust_ + "/./verifier.py"; }, kIncomplete},
      {"the verifier through a doubled slash",
       [&](auto& d) { d.Verifier = trust_ + "//verifier.py"; }, kIncomplete},
      {"the key through a redundant path",
       [&](auto& d) { d.PublicKey = trust_ + "/x/../release.pub.pem"; }, kIncomplete},
      {"another checkpoint", [&](auto& d) { d.Checkpoint = key(); }, kCheckpoint},
      {"a relative checkpoint", [](auto& d) { d.Checkpoint = "checkpoint.json"; }, kCheckpoint},
      {"no version", [](auto& d) { d.Version.clear(); }, kIncomplete},
      {"a 39-character commit", [](auto& d) { d.SourceCommit.pop_back(); }, kIncomplete},
      {"a 41-character commit", [](auto& d) { d.SourceCommit += "8"; }, kIncomplete},
      {"a commit of 40 characters of any kind",
       [](auto& d) { d.SourceCommit = std::string(20, 'Z') + std::string(20, ' '); }, "ok"},
      {"an archive digest in upper case", [](auto& d) { d.ArtifactSHA256 = std::string(64, 'A'); },
       "ok"},
      {"a short archive digest", [](auto& d) { d.ArtifactSHA256.pop_back(); }, kIncomplete},
      {"an installer digest that is not hexadecimal",
       [](auto& d) { d.InstallerSHA256 = std::string(64, 'g'); }, kIncomplete},
      {"sequence 0", [](auto& d) { d.Sequence = 0; }, kIncomplete},
      {"archive size 0", [](auto& d) { d.ArtifactSize = 0; }, kIncomplete},
      {"installer size 0", [](auto& d) { d.InstallerSize = 0; }, kIncomplete},
      {"no envelope", [](auto& d) { d.Envelope.clear(); }, kIncomplete},
      {"a relative envelope", [](auto& d) { d.Envelope = "envelope.json"; }, kIncomplete},
      {"an envelope path with a parent step",
       [&](auto& d) { d.Envelope = trust_ + "/../envelope.json"; }, kIncomplete},
      {"an envelope path with a line feed", [&](auto& d) { d.Envelope = envelope() + "\n"; },
       kIncomplete},
      {"a missing envelope", [&](auto& d) { d.Envelope = dir_ + "/absent.json"; }, kUnavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh delivery for each row, so a refusal can come only from that row's change.
    preservation::linuxPreactivationDelivery d = delivery();
    row.change(d);
    EXPECT_EQ(verify(d), row.want);
  }
}

// The trust files' protection, the envelope first, then the verifier, the key, the checkpoint.
TEST_F(PreactivationDelivery, RootProtection) {
  struct Row {
    std::string name;
    std::function<void()> change;
    // Needed because the rows share the same files on disk; each must put back what it changed.
    std::function<void()> undo;
    std::string_view want;
  };
  // Where a row parks the real file while something else takes its name.
  const std::string other = dir_ + "/other";
  // With mode 01777 others may add entries but cannot rename or remove root's, so the directory
  // still counts as protected; with 0777 they could replace the verifier itself. In the file
  // modes, 0646 gives write permission to others and 0664 to the group, and either one is enough
  // for a refusal. The first undo writes shorter text than the original, which is enough because
  // the script never opens the envelope.
  const std::vector<Row> rows = {
      {"an empty envelope", [&] { writeFile(envelope(), "", 0644); },
       [&] { writeFile(envelope(), "{}", 0644); }, kNotRegular},
      {"an envelope others may write", [&] { ::chmod(envelope().c_str(), 0646); },
       [&] { ::chmod(envelope().c_str(), 0644); }, kNotProtected},
      {"an envelope its group may write", [&] { ::chmod(envelope().c_str(), 0664); },
       [&] { ::chmod(envelope().c_str(), 0644); }, kNotProtected},
      {"an envelope owned by another user", [&] { own(envelope(), kNobody); },
       [&] { own(envelope(), 0); }, kNotProtected},
      {"an envelope that is a link",
       [&] {
         // The link leads to the same root-owned file with its mode unchanged, so only the link
         // itself can cause the refusal.
         stdfs::rename(envelope(), other);
         stdfs::create_symlink(other, envelope());
       },
       [&] {
         stdfs::remove(envelope());
         stdfs::rename(other, envelope());
       },
       kUnavailable},
      {"an envelope that is a directory",
       [&] {
         stdfs::rename(envelope(), other);
         stdfs::create_directory(envelope());
       },
       [&] {
         // The directory has to go first, since a file cannot be renamed over a directory.
         stdfs::remove(envelope());
         stdfs::rename(other, envelope());
       },
       kNotRegular},
      {"a trust directory others may write without the sticky bit",
       [&] { ::chmod(trust_.c_str(), 0777); }, [&] { ::chmod(trust_.c_str(), 0755); },
       kNotProtected},
      {"a trust directory others may write with the sticky bit",
       [&] { ::chmod(trust_.c_str(), 01777); }, [&] { ::chmod(trust_.c_str(), 0755); }, "ok"},
      {"a trust directory owned by another user", [&] { own(trust_, kNobody); },
       [&] { own(trust_, 0); }, kNotProtected},
      {"an empty verifier", [&] { writeFile(verifier(), "", 0644); },
       [&] { writeFile(verifier(), kStandinVerifier, 0644); }, kNotRegular},
      {"a key its group may write", [&] { ::chmod(key().c_str(), 0664); },
       [&] { ::chmod(key().c_str(), 0644); }, kNotProtected},
      {"a missing checkpoint", [&] { stdfs::rename(checkpoint(), other); },
       [&] { stdfs::rename(other, checkpoint()); }, kUnavailable},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    EXPECT_EQ(verify(delivery()), row.want);
    row.undo();
    // Shows that the row's change alone caused the refusal. It stops the test on failure, because
    // the later rows would otherwise start from damaged files.
    ASSERT_EQ(verify(delivery()), "ok");
  }
}

TEST_F(PreactivationDelivery, ALinkAnywhereOnTheWayIsUnavailableBeforeAnyOwnerIsJudged) {
  const std::string real = dir_ + "/real";
  stdfs::create_directory(real);
  ::chmod(real.c_str(), 0755);
  // Not empty, since an empty file would be refused as not regular.
  writeFile(real + "/file", "x", 0644);
  own(real + "/file", kNobody);
  stdfs::create_directory_symlink(real, dir_ + "/via");
  // The file at the end belongs to another user and would be refused for that, as the next call
  // shows. Getting the other message proves that the link in the parent directory is found first.
  EXPECT_EQ(outcome(preservation::verifyLinuxRootProtectedRegular(dir_ + "/via/file")),
            kUnavailable);
  EXPECT_EQ(outcome(preservation::verifyLinuxRootProtectedRegular(real + "/file")), kNotProtected);
  // Only the owner changes between the last refusal and this acceptance.
  own(real + "/file", 0);
  EXPECT_EQ(outcome(preservation::verifyLinuxRootProtectedRegular(real + "/file")), "ok");
  // This check by itself accepts a redundant spelling; it is the delivery check that insists on
  // clean paths.
  EXPECT_EQ(outcome(preservation::verifyLinuxRootProtectedRegular(real + "//./file")), "ok");
}

TEST_F(PreactivationDelivery, TheVerifierExitStatusAloneDecides) {
  struct Row {
    std::string status;
    std::string_view want;
  };
  // For "kill" the script sends itself signal 9 and so has no exit status at all, which must count
  // as a failure too. The script prints to both streams whatever the status, so the row with 0
  // also shows that error output does not spoil a success.
  for (const Row& row : std::vector<Row>{
           {"0", "ok"}, {"1", kFailed}, {"2", kFailed}, {"255", kFailed}, {"kill", kFailed}}) {
    SCOPED_TRACE(row.status);
    writeFile(trust_ + "/status", row.status, 0644);
    EXPECT_EQ(verify(delivery()), row.want);
  }
  // A script the interpreter cannot even compile is a failure too, with no word of it shown.
  writeFile(verifier(), "this is not python(\n", 0644);
  EXPECT_EQ(verify(delivery()), kFailed);
}

TEST(PreactivationTrustRoots, AreTheHostsFixedPathsAndABuiltInDigest) {
  EXPECT_EQ(preservation::kLinuxPreactivationVerifierPath,
            "/etc/harbex-install-trust/harbex-linux-release-verifier.py");
  EXPECT_EQ(preservation::kLinuxPreactivationPublicKeyPath,
            "/etc/harbex-install-trust/release-2026-09-ed25519.pub.pem");
  EXPECT_EQ(preservation::kLinuxPreactivationCheckpointPath,
            "/etc/harbex-install-trust/standard-release-checkpoint.json");
  // Lower case matters here because a delivery's pinned digest is compared with the trusted one as
  // text. The size is asserted first, since an empty value would pass the loop without a single
  // check.
  ASSERT_EQ(preservation::kLinuxPreactivationPinnedSPKI.size(), 64u);
  for (char c : preservation::kLinuxPreactivationPinnedSPKI) {
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << c;
  }
}

// ---- the journal's shape -----------------------------------------------------------------------

const std::string kPredecessor = std::string(64, 'd');
// Differs from the predecessor's digest because the recovering executable must not be the
// predecessor itself.
const std::string kCandidate = std::string(64, 'c');

// The single accepted shape. Everything about the policy, the bridge, the observation and the
// activation stays at its default, and validation requires those fields to be empty or zero, so a
// field filled in here would turn the accepted rows into refusals.
records::linuxPolicyPreparationJournal earlyFailure() {
  records::linuxPolicyPreparationJournal j;
  j.Schema = std::string(records::kLinuxPolicyPreparationJournalSchema);
  j.Phase = "activation_recovery_required";
  j.DeviceID = "dev-1";
  j.EnrollmentPath = "/etc/harbex/agent.json";
  // The same digest as OriginalGoHash: the failed preparation was run by the predecessor.
  // Recording the new release's digest here is one of the refused rows.
  j.CandidateHostHash = kPredecessor;
  j.OriginalGoHash = kPredecessor;
  j.UnitPath = "/etc/systemd/system/harbex-agent.service";
  j.OriginalUnit = "[Service]\nExecStart=/opt/harbex/bin/harbex-agent run\n";
  j.OriginalUnitHash = std::string(64, 'a');
  j.RuntimeUID = 1000;
  j.RuntimeGID = 1000;
  return j;
}

TEST(PreactivationJournal, OnlyTheExactCandidateBoundEarlyFailure) {
  // Each refusal gives this same text, so the row's name is what tells which field was at fault.
  constexpr std::string_view hold =
      "pre-activation recovery HOLD: journal is not the exact candidate-bound early failure";
  struct Row {
    std::string name;
    std::function<void(records::linuxPolicyPreparationJournal&)> change;
    // These defaults let most rows give just a name and a change; a third value replaces the
    // recovering executable's digest.
    std::string candidate = kCandidate;
    std::string_view want = hold;
  };
  using J = records::linuxPolicyPreparationJournal;
  // The two hashes in the malformed predecessor row are set together, so they still agree and only
  // their shape can be refused. A PolicyBytes that is set but empty counts as absent. The process
  // ids must be exactly 0: a row with -1 is refused just like one with 2.
  const std::vector<Row> rows = {
      {"the early failure", [](J&) {}, kCandidate, "ok"},
      {"the early failure, recovered by an upper-case candidate digest", [](J&) {},
       std::string(64, 'C'), "ok"},
      {"an empty policy byte field", [](J& j) { j.PolicyBytes = ""; }, kCandidate, "ok"},
      {"a candidate digest that is not one", [](J&) {}, "c"},
      {"no candidate digest", [](J&) {}, ""},
      {"the recovering executable is the predecessor", [](J&) {}, kPredecessor},
      {"a preparation run from the new release (candidate is not the predecessor)",
       [](J& j) { j.CandidateHostHash = kCandidate; }},
      {"a predecessor digest that is not one",
       [](J& j) { j.CandidateHostHash = j.OriginalGoHash = "d"; }},
      {"phase activation_pending", [](J& j) { j.Phase = "activation_pending"; }},
      {"phase readback_pending", [](J& j) { j.Phase = "readback_pending"; }},
      {"phase activation_recovered", [](J& j) { j.Phase = "activation_recovered"; }},
      {"a recorded activation", [](J& j) { j.Activation.TransactionID = "t"; }},
      {"a bridge path", [](J& j) { j.Bridge.Path = "/etc/systemd/system/x.d/b.conf"; }},
      {"a present bridge", [](J& j) { j.Bridge.Present = true; }},
      {"PolicyPath", [](J& j) { j.PolicyPath = "/etc/harbex/policy.json"; }},
      {"PolicyHash", [](J& j) { j.PolicyHash = kCandidate; }},
      {"PolicyBytes", [](J& j) { j.PolicyBytes = "{}"; }},
      {"ScopeFingerprint", [](J& j) { j.ScopeFingerprint = "f"; }},
      {"ObservedEpoch", [](J& j) { j.ObservedEpoch = "1"; }},
      {"ObservedSession", [](J& j) { j.ObservedSession = "s"; }},
      {"ObservedAt", [](J& j) { j.ObservedAt = "2026-01-01T00:00:00Z"; }},
      {"ReportHash", [](J& j) { j.ReportHash = kCandidate; }},
      {"ObservedGoStart", [](J& j) { j.ObservedGoStart = "1"; }},
      {"ObservedNodeStart", [](J& j) { j.ObservedNodeStart = "1"; }},
      {"ObservedGoPID", [](J& j) { j.ObservedGoPID = 2; }},
      {"ObservedNodePID", [](J& j) { j.ObservedNodePID = -1; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    J j = earlyFailure();
    row.change(j);
    EXPECT_EQ(outcome(preservation::validateLinuxPreactivationJournal(&j, row.candidate)),
              row.want);
  }
  // A null journal is a refusal like the others and must not be dereferenced.
  EXPECT_EQ(outcome(preservation::validateLinuxPreactivationJournal(nullptr, kCandidate)), hold);
}

// ---- the command -------------------------------------------------------------------------------

// Operations that record what the command did, each succeeding unless told otherwise.
class PreactivationCommand : public ::testing::Test {
 protected:
  // Sets again whatever the tests change, because the table of refusals calls it between its rows.
  // The functions read the fields when they are called and not when they are stored, so a test can
  // change a result after this has run.
  void SetUp() override {
    uid_ = 0;
    verify_ = lock_ = read_ = candidate_ = recover_ = sys::Ok();
    // Sequence and archive digest must agree with delivery(); the command compares the two before
    // it recovers.
    metadata_ = R"({"schema":1,"sequence":17,"archiveSha256":")" + kArtifact + R"("})";
    calls_.clear();
    config_.Path = "/etc/harbex/agent.json";
    config_.DeviceID = "dev-1";
    journal_ = earlyFailure();
    ops_.EffectiveUID = [this] { return uid_; };
    // Refuses any other sequence, so a command that passed on something else than the caller's
    // delivery would fail here.
    ops_.VerifyDelivery = [this](const preservation::linuxPreactivationDelivery& d) -> sys::Status {
      calls_.push_back("verify");
      if (d.Sequence != 17) return sys::Failf("unexpected delivery");
      return verify_;
    };
    ops_.LoadConfig = [this]() -> sys::Result<config::AgentConfig> {
      calls_.push_back("config");
      return config_;
    };
    // The returned release logs "unlock" when it runs, which makes the moment of release visible
    // among the other calls. If the lock is refused, no release exists and nothing can be logged
    // for it.
    ops_.Lock =
        [this](const std::string& p) -> sys::Result<preservation::linuxPolicyPreparationRelease> {
      calls_.push_back("lock " + p);
      if (!lock_) return std::unexpected(lock_.error());
      return preservation::linuxPolicyPreparationRelease([this] { calls_.push_back("unlock"); });
    };
    // Logged before the preset error is returned, as in the other steps, so a step that refuses
    // still appears in calls_. The refusal table depends on that. On failure the caller's journal
    // is left as it was.
    ops_.ReadJournal = [this](const std::string& p, records::linuxPolicyPreparationJournal& j) {
      calls_.push_back("journal " + p);
      if (!read_) return read_;
      j = journal_;
      return sys::Ok();
    };
    ops_.Candidate = [this]() -> sys::Result<preservation::linuxPolicyPreparationCandidate> {
      calls_.push_back("candidate");
      if (!candidate_) return std::unexpected(candidate_.error());
      return preservation::linuxPolicyPreparationCandidate{"planner.js", kCandidate};
    };
    // The path lies two levels below the slot, and the slot is what the command has to derive from
    // it for the metadata call.
    ops_.Executable = [this]() -> sys::Result<std::string> {
      calls_.push_back("executable");
      return executable_;
    };
    ops_.CandidateMetadata = [this](const std::string& slot) -> sys::Result<std::string> {
      calls_.push_back("metadata " + slot);
      return metadata_;
    };
    // Checks that the configuration loaded earlier and the journal read under the lock arrive here
    // unchanged. The document returned does not mention the delivery; adding that is left to the
    // command.
    ops_.RecoverActivation = [this](const config::AgentConfig& c,
                                    const records::linuxPolicyPreparationJournal& j,
                                    const std::string& p) -> sys::Result<sys::Json> {
      calls_.push_back("recover " + p);
      EXPECT_EQ(c.DeviceID, "dev-1");
      EXPECT_EQ(j, journal_);
      if (!recover_) return std::unexpected(recover_.error());
      return sys::Json{{"schema", 1},
                       {"status", "activation_recovered"},
                       {"device_id", "dev-1"},
                       {"service", "harbex-agent.service"},
                       {"unit_sha256", std::string(64, 'a')}};
    };
  }
  // Only the two fields that are compared with the slot's metadata are set. The others may stay
  // empty because VerifyDelivery is replaced here and does not look at them.
  preservation::linuxPreactivationDelivery delivery() const {
    preservation::linuxPreactivationDelivery d;
    d.Sequence = 17;
    d.ArtifactSHA256 = kArtifact;
    return d;
  }
  // Keeps the document only on success and returns "ok" or the error's message.
  std::string run() {
    auto r = preservation::LinuxNativePolicyRecoverPreactivationWithOps(delivery(), ops_);
    if (r) document_ = *r;
    return outcome(r);
  }

  static constexpr std::string_view kSlot = "/tmp/harbex-install.Ab3dE9/preflight-release";
  // Never handed to the command, which must arrive at this path by itself; the lock is the same
  // path with ".lock" added.
  static constexpr std::string_view kJournal =
      "/var/lib/harbex-native-policy-preservation/standard/private/preservation.json";
  const std::string executable_ = std::string(kSlot) + "/native-host/harbex-agent-linux-amd64";
  uid_t uid_ = 0;
  config::AgentConfig config_;
  records::linuxPolicyPreparationJournal journal_;
  sys::Status verify_ = sys::Ok();
  sys::Status lock_ = sys::Ok();
  sys::Status read_ = sys::Ok();
  sys::Status candidate_ = sys::Ok();
  sys::Status recover_ = sys::Ok();
  std::string metadata_ = R"({"schema":1,"sequence":17,"archiveSha256":")" + kArtifact + R"("})";
  preservation::linuxPreactivationRecoveryOps ops_;
  std::vector<std::string> calls_;
  sys::Json document_;
};

TEST_F(PreactivationCommand, RecoversAndAddsTheDeliveryToTheDocument) {
  ASSERT_EQ(run(), "ok");
  const std::string journal(kJournal);
  // The order is part of the contract: nothing of the host is read before the delivery is
  // verified, the journal is read only under the lock, and the lock is held until recovery has
  // returned.
  const std::vector<std::string> want = {
      "verify",    "config",     "lock " + journal + ".lock",      "journal " + journal,
      "candidate", "executable", "metadata " + std::string(kSlot), "recover " + journal,
      "unlock"};
  EXPECT_EQ(calls_, want);
  // The command adds artifact_sha256, candidate_sha256 and delivery_sequence to the five members
  // that recovery returned. Keys come out sorted, and the text ends with a line feed.
  EXPECT_EQ(sys::EncodeIndent(document_), R"({
  "artifact_sha256": ")" + kArtifact + R"(",
  "candidate_sha256": ")" + kCandidate + R"(",
  "delivery_sequence": 17,
  "device_id": "dev-1",
  "schema": 1,
  "service": "harbex-agent.service",
  "status": "activation_recovered",
  "unit_sha256": ")" + std::string(64, 'a') + R"("
}
)");
}

TEST_F(PreactivationCommand, NotRootTouchesNothing) {
  uid_ = 1000;
  EXPECT_EQ(run(), "pre-activation recovery requires root");
  // Not even the verifier may be started for a caller who is not root.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(PreactivationCommand, AnUnverifiedDeliveryStopsBeforeTheHostIsRead) {
  verify_ = sys::Failf("pre-activation recovery signed delivery verification failed");
  EXPECT_EQ(run(), "pre-activation recovery signed delivery verification failed");
  // The configuration would be the next call, so its absence shows that the refusal came before
  // it.
  EXPECT_EQ(calls_, std::vector<std::string>{"verify"});
}

TEST_F(PreactivationCommand, RefusalsUnderTheLockReleaseIt) {
  struct Row {
    std::string name;
    std::function<void()> change;
    std::string want;
    std::string last_call;  // the step that refused, just before the unlock
  };
  // The journal is read early but its shape is judged only after the slot's metadata, so that row
  // names "metadata" as its last call. The archive digest is compared as text here: 64 'A' is
  // refused against 64 'a', although the delivery check accepts a digest in either case.
  const std::vector<Row> rows = {
      {"no journal",
       [&] { read_ = sys::Fail(sys::Error::FromErrno("open", "/x/preservation.json", ENOENT)); },
       "open /x/preservation.json: no such file or directory", "journal"},
      {"a self check refusal",
       [&] { candidate_ = sys::Failf("preservation must run from the verified installer slot"); },
       "preservation must run from the verified installer slot", "candidate"},
      {"another sequence in the slot",
       [&] { metadata_ = R"({"schema":1,"sequence":18,"archiveSha256":")" + kArtifact + "\"}"; },
       "pre-activation recovery candidate release binding changed", "metadata"},
      {"another archive in the slot",
       [&] { metadata_ = R"({"schema":1,"sequence":17,"archiveSha256":")" + kInstaller + "\"}"; },
       "pre-activation recovery candidate release binding changed", "metadata"},
      {"the archive digest in another case",
       [&] {
         metadata_ =
             R"({"schema":1,"sequence":17,"archiveSha256":")" + std::string(64, 'A') + "\"}";
       },
       "pre-activation recovery candidate release binding changed", "metadata"},
      {"undecodable slot metadata", [&] { metadata_ = "{"; },
       "pre-activation recovery candidate release binding changed", "metadata"},
      {"a journal of another shape", [&] { journal_.Phase = "activation_recovered"; },
       "pre-activation recovery HOLD: journal is not the exact candidate-bound early failure",
       "metadata"},
      {"an activation recovery refusal",
       [&] {
         recover_ = sys::Failf(
             "native policy activation recovery HOLD: outer phase is not an early activation "
             "phase");
       },
       "native policy activation recovery HOLD: outer phase is not an early activation phase",
       "recover"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Called by hand because gtest runs it once for the test and not for each row; without it the
    // earlier rows' errors would still be set.
    SetUp();
    calls_.clear();
    row.change();
    EXPECT_EQ(run(), row.want);
    // Guards the index below: with fewer than two entries the unsigned size() - 2 would wrap
    // round.
    ASSERT_GE(calls_.size(), 2u);
    EXPECT_EQ(calls_.back(), "unlock");
    // Compares only the beginning, since some entries go on with a path, as in "journal
    // /var/lib/...".
    EXPECT_EQ(calls_[calls_.size() - 2].substr(0, row.last_call.size()), row.last_call);
  }
}

TEST_F(PreactivationCommand, ALockHeldElsewhereIsReturned) {
  lock_ = sys::Failf("another preservation operation owns this profile");
  EXPECT_EQ(run(), "another preservation operation owns this profile");
  // The attempt is the last entry, so neither the journal was read nor a lock released that had
  // never been obtained.
  EXPECT_EQ(calls_.back().substr(0, 5), "lock ");
}

}  // namespace
}  // namespace harbex::host
