/*
 * Drives the release of a candidate startup hold, from the low-level removal of its two files up
 * to consuming and finalizing a committed reinstall. A host struct lays out receipt, hold files
 * and, for the later tests, installer state; the release then moves the receipt from "verified"
 * through "releasing" to "installed" as the files go. Tests that touch system paths do their work
 * inside inPrivateHost and return strings, which are compared outside it. The receipt hashes are
 * taken from the same strings that are written to disk, so a case breaks one link by changing one
 * side. The two check tests use in-memory receipts and need no private host.
 */
#include "host/uninstall/finalize.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/config/agent_config.hpp"
#include "host/config/paths.hpp"
#include "host/release/runtime_attestation.hpp"
#include "host/uninstall/hold.hpp"
#include "host/uninstall/records.hpp"
#include "support/outcome.hpp"
#include "sys/crypto.hpp"
#include "uninstall/hold_fixture.hpp"
#include "uninstall/installer_fixture.hpp"
#include "uninstall/private_host.hpp"
#include "uninstall/uninstall_fixture.hpp"

namespace harbex::host {
namespace {

using namespace uninstall_testing;
using harbex::testing::canUsePrivateHost;
using harbex::testing::inPrivateHost;
using Receipt = uninstall::linuxPolicyUninstallPreservation;

// Uses lstat, so a symlink counts as present even when its target is missing. Any lstat failure
// reads as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The hold fields of a receipt whose hold files hold `marker` and `dropin`.
void withHold(Receipt& r, const std::string& marker, const std::string& dropin) {
  // Path, lease and hash fields have to be filled together: a receipt with an empty lease is
  // refused as incomplete, and the hashes are what the release holds the files against.
  r.HoldControlPath = kMarker;
  r.HoldSocketPath = kSocket;
  r.HoldDropInPath = kDropIn;
  r.HoldLeaseID = kLease;
  r.HoldControlSHA256 = sys::SHA256Hex(marker);
  r.HoldDropInSHA256 = sys::SHA256Hex(dropin);
}

// A verified lifecycle with its hold in place: the receipt names both hold files, which hold the
// recorded bytes.
struct HeldHost : StandardHost {
  // The timestamp is fixed so that the bytes written by placeHold and the bytes hashed into the
  // receipt by held() are one and the same string.
  std::string marker = uninstall::linuxPolicyHoldMarkerBytes(kLease, "2026-03-04T05:06:07.123Z");
  std::string dropin = uninstall::linuxPolicyHoldDropInBytes(kMarker, kSocket);

  // Builds the receipt in memory only; a test still has to store it before phaseOnDisk can read a
  // phase back.
  Receipt held(std::string_view phase = "verified") const {
    Receipt r = receipt(kLifecycle, phase);
    withHold(r, marker, dropin);
    return r;
  }
  // The flags leave out one or both files to imitate a release that had already removed them. The
  // drop-in directory is made in either case.
  void placeHold(bool with_marker = true, bool with_dropin = true) const {
    mkdirMode(kDropInDir, 0755);
    if (with_marker) put(kMarker, marker, 0644);
    if (with_dropin) put(kDropIn, dropin, 0644);
  }
  // Reads the stored record again instead of trusting the receipt in memory, so a phase that was
  // changed but not written shows up as a difference.
  std::string phaseOnDisk() const {
    auto read = this->read(kLifecycle);
    return read ? read.receipt.Phase : "unreadable";
  }
};

class UninstallFinalize : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip raised in SetUp keeps the test body from running, so without the needed rights no
    // test here reaches the real system paths.
    if (!canUsePrivateHost()) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

// Every point a release can be cut short at: the phase written so far and the hold files left.
// Each run again ends "installed" with both files gone.
TEST_F(UninstallFinalize, ReleaseResumesFromEveryPointItCanStopAt) {
  struct Case {
    std::string name;
    std::string phase;
    bool marker;
    bool dropin;
  };
  // The rows follow the release order: record "releasing", remove the drop-in, remove the marker,
  // record "installed". There is no row with the drop-in present and the marker gone, because that
  // order cannot produce it.
  const std::vector<Case> cases = {
      {"not begun", "verified", true, true},
      {"after releasing was recorded", "releasing", true, true},
      {"after the drop-in was removed", "releasing", true, false},
      {"after the marker was removed", "releasing", false, false},
  };
  for (const Case& c : cases) {
    // The body gathers strings and makes no expectation itself; the comparison happens after
    // inPrivateHost has returned them.
    const std::vector<std::string> got = inPrivateHost([&] {
      ::setenv("HARBEX_SYSTEMCTL", "/bin/true", 1);
      HeldHost h;
      // The receipt is given the phase the interrupted run would have left, and is stored before
      // the release is called, so memory and disk agree at the start.
      Receipt r = h.held(c.phase);
      h.store(r);
      h.placeHold(c.marker, c.dropin);
      // The release updates r as well as the stored record, which is why both r.Phase and
      // phaseOnDisk() are expected to read "installed".
      const std::string result = outcome(uninstall::releaseLinuxPolicyCandidateHold(h.dir(), r));
      return std::vector<std::string>{result, r.Phase, h.phaseOnDisk(),
                                      exists(kMarker) ? "marker" : "no marker",
                                      exists(kDropIn) ? "drop-in" : "no drop-in"};
    });
    EXPECT_EQ(got,
              (std::vector<std::string>{"ok", "installed", "installed", "no marker", "no drop-in"}))
        << c.name;
  }
}

// Compares the hold files with the hashes in the receipt at the moment of removal. A mismatch
// stops the release with the phase left at "releasing" and the changed file still there.
TEST_F(UninstallFinalize, AChangedHoldFileIsNeverRemoved) {
  struct Case {
    std::string name;
    bool edit_dropin;
    std::vector<std::string> want;
  };
  // The two results differ because the drop-in is handled first. An edited drop-in stops the
  // release before anything is removed; an edited marker is met after the drop-in has already
  // gone.
  const std::vector<Case> cases = {
      {"an edited drop-in",
       true,
       {"candidate hold environment changed before release", "releasing", "marker", "drop-in"}},
      {"an edited marker",
       false,
       {"candidate hold marker changed before release", "releasing", "marker", "no drop-in"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> got = inPrivateHost([&] {
      ::setenv("HARBEX_SYSTEMCTL", "/bin/true", 1);
      HeldHost h;
      Receipt r = h.held();
      h.store(r);
      h.placeHold();
      // Overwrites one file after placeHold wrote the recorded bytes. The receipt still carries
      // the hash of the old bytes, so only the file side of the comparison has moved.
      put(c.edit_dropin ? kDropIn : kMarker, "edited\n", 0644);
      const std::string result = outcome(uninstall::releaseLinuxPolicyCandidateHold(h.dir(), r));
      return std::vector<std::string>{result, h.phaseOnDisk(),
                                      exists(kMarker) ? "marker" : "no marker",
                                      exists(kDropIn) ? "drop-in" : "no drop-in"};
    });
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// An "uninstalled" receipt is refused before the first write: the stored phase stays as it was
// instead of becoming "releasing", and both files remain.
TEST_F(UninstallFinalize, ALifecycleNeverVerifiedKeepsItsHold) {
  const std::vector<std::string> got = inPrivateHost([] {
    ::setenv("HARBEX_SYSTEMCTL", "/bin/true", 1);
    HeldHost h;
    Receipt r = h.held("uninstalled");
    h.store(r);
    h.placeHold();
    // Elements of a braced list are evaluated left to right, so the release has run before the
    // phase and the files are looked at. The same calls as plain function arguments would have no
    // such order.
    return std::vector<std::string>{outcome(uninstall::releaseLinuxPolicyCandidateHold(h.dir(), r)),
                                    h.phaseOnDisk(),
                                    exists(kMarker) && exists(kDropIn) ? "held" : "released"};
  });
  EXPECT_EQ(got, (std::vector<std::string>{"uninstall policy receipt cannot be consumed",
                                           "uninstalled", "held"}));
}

// The reload sits between the two removals. When it fails the drop-in is already gone, but the
// marker stays and the phase is "releasing", which gives the next run a state it can resume from.
TEST_F(UninstallFinalize, AFailedReloadKeepsTheMarkerAndTheNextRunFinishes) {
  const std::vector<std::string> got = inPrivateHost([] {
    HeldHost h;
    Receipt r = h.held();
    h.store(r);
    h.placeHold();
    ::setenv("HARBEX_SYSTEMCTL", "/bin/false", 1);
    // Here /bin/false stands in for systemctl and makes the reload fail. The list is evaluated in
    // order, so the last three entries describe the host after that failed release.
    std::vector<std::string> out{outcome(uninstall::releaseLinuxPolicyCandidateHold(h.dir(), r)),
                                 h.phaseOnDisk(), exists(kMarker) ? "marker" : "no marker",
                                 exists(kDropIn) ? "drop-in" : "no drop-in"};
    ::setenv("HARBEX_SYSTEMCTL", "/bin/true", 1);
    // The same receipt object goes into the second run, now with a systemctl that succeeds and no
    // drop-in on disk. The missing drop-in must not be taken for a changed one.
    out.push_back(outcome(uninstall::releaseLinuxPolicyCandidateHold(h.dir(), r)));
    out.push_back(h.phaseOnDisk());
    out.push_back(exists(kMarker) ? "marker" : "no marker");
    return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     "candidate hold environment removal reload failed; hold marker remains",
                     "releasing", "marker", "no drop-in", "ok", "installed", "no marker"}));
}

// The accepted phases are "verified" and "releasing"; the second has to pass or an interrupted
// release could not be resumed. Schema, lifecycle, device and enrollment must match as well, and a
// mismatch in any of them gives the same message.
TEST(UninstallFinalizeChecks, ConsumableReceipts) {
  config::AgentConfig config;
  config.DeviceID = "device-1";
  config.EnrollmentSHA256 = std::string(64, 'e');
  Receipt base;
  base.Schema = std::string(uninstall::kLinuxPolicySchema);
  base.Phase = "verified";
  base.TransactionID = kLifecycle;
  base.DeviceID = "device-1";
  base.EnrollmentSHA256 = std::string(64, 'e');
  // The request names a candidate and sequence 12 while the base receipt has no candidate values,
  // yet the unedited case passes. This check therefore does not cover the candidate binding, which
  // ConsumeChecks exercises.
  const uninstall::linuxPolicyConsumeRequest request{kLifecycle, std::string(64, 'a'), 12,
                                                     std::string(64, 'b')};
  using Edit = std::function<void(Receipt&)>;
  // Each edit touches one field of an otherwise acceptable receipt, so a refusal can be put down
  // to that field.
  const std::vector<std::tuple<std::string, Edit, std::string>> cases = {
      {"verified", [](Receipt&) {}, "ok"},
      {"releasing", [](Receipt& r) { r.Phase = "releasing"; }, "ok"},
      {"never verified", [](Receipt& r) { r.Phase = "uninstalled"; },
       "uninstall policy receipt cannot be consumed"},
      {"captured", [](Receipt& r) { r.Phase = "captured"; },
       "uninstall policy receipt cannot be consumed"},
      {"installed", [](Receipt& r) { r.Phase = "installed"; },
       "uninstall policy receipt cannot be consumed"},
      {"another lifecycle", [](Receipt& r) { r.TransactionID = kOther; },
       "uninstall policy receipt cannot be consumed"},
      {"another device", [](Receipt& r) { r.DeviceID = "device-2"; },
       "uninstall policy receipt cannot be consumed"},
      {"another enrollment", [](Receipt& r) { r.EnrollmentSHA256 = std::string(64, 'd'); },
       "uninstall policy receipt cannot be consumed"},
      {"another schema", [](Receipt& r) { r.Schema = "v0"; },
       "uninstall policy receipt cannot be consumed"},
  };
  for (const auto& [name, edit, message] : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next.
    Receipt r = base;
    edit(r);
    EXPECT_EQ(outcome(uninstall::validateLinuxPolicyConsumable(config, r, request)), message)
        << name;
  }
}

// Covers two steps around a consume: reading the retained receipt again to see that it still
// equals the one in hand, and running the three release steps in order with a stop at the first
// failure.
TEST(UninstallFinalizeChecks, RetainedReceiptAndTheReleaseRunner) {
  config::AgentConfig config;
  Receipt in_hand;
  in_hand.TransactionID = kLifecycle;
  in_hand.Phase = "verified";
  // The answer is captured by value because the returned loader outlives the parameter. The config
  // pointer is ignored, so the outcome depends on the prepared answer alone.
  const auto loaderOf = [](sys::Result<std::optional<Receipt>> answer) {
    return [answer](const config::AgentConfig*) { return answer; };
  };
  // Lifecycle and phase stay equal and only the report hash differs, so comparing those two fields
  // alone would not catch this change.
  Receipt changed = in_hand;
  changed.ReinstallReportSHA256 = std::string(64, '1');
  const std::string moved = "retained uninstall policy authority changed before hold release";
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallRetainedReceipt(
                &config, &in_hand, loaderOf(std::optional(in_hand)))),
            "ok");
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallRetainedReceipt(
                &config, &in_hand, loaderOf(std::optional(changed)))),
            moved);
  // A receipt that has vanished, and below one that cannot be read, count as changed: neither
  // proves that the receipt in hand still holds.
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallRetainedReceipt(
                &config, &in_hand, loaderOf(std::optional<Receipt>()))),
            moved);
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallRetainedReceipt(
                &config, &in_hand, loaderOf(sys::Fail(sys::Error("unreadable"))))),
            moved);
  // The loader would return a matching receipt here, so the refusal comes from the null config
  // alone, and it has its own message.
  EXPECT_EQ(outcome(uninstall::validateLinuxPolicyUninstallRetainedReceipt(
                nullptr, &in_hand, loaderOf(std::optional(in_hand)))),
            "retained uninstall policy authority is unavailable");

  std::vector<std::string> ran;
  // Each step logs its name before it returns, so a failing step appears in the log too. The log
  // is captured by reference, while name and ok are copied into the inner lambda.
  const auto step = [&ran](std::string name, bool ok) {
    return [&ran, name, ok]() -> sys::Status {
      ran.push_back(name);
      return ok ? sys::Ok() : sys::Fail(sys::Error(name + " failed"));
    };
  };
  EXPECT_EQ(outcome(uninstall::runLinuxPolicyUninstallConsumeRelease(
                &in_hand, step("retained", true), step("high-water", true), step("release", true))),
            "ok");
  EXPECT_EQ(ran, (std::vector<std::string>{"retained", "high-water", "release"}));
  // Steps append to the log, so without this the next comparison would still see the three names
  // from the first run.
  ran.clear();
  EXPECT_EQ(
      outcome(uninstall::runLinuxPolicyUninstallConsumeRelease(
          &in_hand, step("retained", true), step("high-water", false), step("release", true))),
      "high-water failed");
  // "release" is absent: the failed high-water step ended the run, and its own error came back
  // unchanged.
  EXPECT_EQ(ran, (std::vector<std::string>{"retained", "high-water"}));
  EXPECT_EQ(outcome(uninstall::runLinuxPolicyUninstallConsumeRelease(
                nullptr, step("a", true), step("b", true), step("c", true))),
            "candidate release preflight is incomplete");
  // An empty step in the middle is refused up front, with the same message as a null receipt.
  EXPECT_EQ(outcome(uninstall::runLinuxPolicyUninstallConsumeRelease(&in_hand, step("a", true), {},
                                                                     step("c", true))),
            "candidate release preflight is incomplete");
}

}  // namespace
}  // namespace harbex::host

namespace harbex::host {
namespace {

// Written to the config file and hashed into ConfigSHA256 from the same literal, so the receipt
// matches the file byte for byte.
constexpr char kConsumeConfig[] = R"({"device_id":"device-1","device_token":"t"})";

// A host after a verified reinstall the installer committed: the installer root with the retry
// committed and "current" on its slot, the attestation of the candidate, a verified receipt bound
// to the committed transaction, its pointer, and the hold in place.
struct CommittedHost : RetryHost {
  std::string marker = uninstall::linuxPolicyHoldMarkerBytes(kLease, "2026-03-04T05:06:07.123Z");
  std::string dropin = uninstall::linuxPolicyHoldDropInBytes(kMarker, kSocket);
  // The matching receipt as it was stored. Cases in ConsumeChecks copy it and store an altered
  // version.
  Receipt verified;

  CommittedHost() {
    ::setenv("HARBEX_SYSTEMCTL", "/bin/true", 1);
    put(config.Path, kConsumeConfig, 0600);
    // Loaded only once the file has been written, because the enrollment hash copied into the
    // receipt below comes from this loaded config.
    config = config::LoadAgentConfig().value();
    current(kSecond, "committed");
    // One record serves as both active and desired, which is the settled state a consume accepts.
    // Its hash and path go into the receipt below.
    attest(record, record);
    verified = receipt(kLifecycle, "verified");
    verified.EnrollmentSHA256 = config.EnrollmentSHA256;
    verified.ConfigSHA256 = sys::SHA256Hex(kConsumeConfig);
    verified.CandidateHostSHA256 = record.SHA256;
    verified.CandidateBundleSHA256 = kBundle;
    // Has to agree with the attested high-water mark and with the default argument of consume(),
    // which are both 12.
    verified.CandidateReleaseSequence = 12;
    verified.CandidateTransactionID = kSecond;
    verified.CandidateTransactionRoot = root;
    verified.CandidateTransactionHelper = helper_path;
    verified.CandidateRuntimePath = record.Path;
    verified.ReinstallReportSHA256 = std::string(64, '7');
    // Must come before store(), or the receipt on disk would lack the hold fields and the release
    // would find it incomplete.
    withHold(verified, marker, dropin);
    store(verified);
    point();
    mkdirMode(kDropInDir, 0755);
    put(kMarker, marker, 0644);
    put(kDropIn, dropin, 0644);
  }
  void attest(const release::HostReleaseRecord& active,
              const release::HostReleaseRecord& desired) const {
    release::HostReleaseState state;
    state.HighWater = 12;
    state.Active = active;
    state.Desired = desired;
    // ADD_FAILURE marks the test as failed without leaving the constructor, so the rest of the
    // host is still set up.
    if (!release::writeLinuxRuntimeAttestation(&config, state)) ADD_FAILURE() << "no attestation";
  }
  // Asks for the values the receipt was built from, except for a sequence the caller may change.
  // Returns the compact JSON on success and the error message otherwise, so both kinds of result
  // compare as strings.
  std::string consume(unsigned long long sequence = 12) const {
    auto doc = uninstall::LinuxNativePolicyUninstallConsume(dir(), kLifecycle, record.SHA256,
                                                            sequence, kBundle);
    return doc ? sys::EncodeCompact(*doc) : doc.error().Message();
  }
};

// The first finalize releases the hold and reports the candidate; a second one finds nothing
// pending and says so, which makes repeating the call harmless.
TEST_F(UninstallFinalize, FinalizeReleasesACommittedReinstallOnce) {
  const std::vector<std::string> got = inPrivateHost([] {
    CommittedHost h;
    // Takes no arguments, so the lifecycle it reports must be found through the state
    // CommittedHost laid out, including the pointer.
    const auto finalize = [] {
      auto doc = uninstall::LinuxNativePolicyUninstallFinalize();
      return doc ? sys::EncodeCompact(*doc) : doc.error().Message();
    };
    std::vector<std::string> out{finalize()};
    auto read = h.read(kLifecycle);
    out.push_back(read ? read.receipt.Phase : "unreadable");
    out.push_back(exists(kMarker) || exists(kDropIn) ? "held" : "released");
    out.push_back(finalize());
    return out;
  });
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"candidate_host_sha256":")" + std::string(64, 'a') +
                         R"(","device_id":"device-1","schema":1,"status":"installed",)"
                         R"("transaction_id":")" +
                         kLifecycle + "\"}",
                     "installed", "released", R"({"schema":1,"status":"no_pending_lifecycle"})"}));
}

// Starts from a host that would be accepted and disturbs one link per case. The refusals leave
// both hold files in place, and all but the last leave the receipt bytes alone.
TEST_F(UninstallFinalize, ConsumeChecks) {
  struct Case {
    std::string name;
    std::function<void(CommittedHost&)> craft;
    std::string message;
    // What the consume asks for: the receipt's own sequence unless the case says otherwise.
    unsigned long long sequence = 12;
    // Only a refusal inside the release has written the receipt ("releasing") by then.
    std::string receipt = "receipt unchanged";
  };
  // Wraps a receipt change as a host change: copy the good receipt, alter it, store it over the
  // old one. h.verified itself stays as it was.
  const auto edit = [](std::function<void(Receipt&)> change) {
    return [change](CommittedHost& h) {
      Receipt r = h.verified;
      change(r);
      h.store(r);
    };
  };
  const std::vector<Case> cases = {
      {"never verified", edit([](Receipt& r) { r.Phase = "uninstalled"; }),
       "uninstall policy receipt cannot be consumed"},
      {"a pointer to another lifecycle", [](CommittedHost& h) { h.point(kOther); },
       "uninstall policy lifecycle index cannot be consumed"},
      {"no reinstall report", edit([](Receipt& r) { r.ReinstallReportSHA256 = ""; }),
       "verified policy receipt is bound to another candidate"},
      // The installer's finalize of release 13 must not release a hold verified for release 12,
      // however well the rest of the host matches.
      {"another requested release sequence", [](CommittedHost&) {},
       "verified policy receipt is bound to another candidate", 13},
      {"an installer transaction still activated",
       [](CommittedHost& h) { h.current(kSecond, "activated"); },
       "candidate runtime transaction is not finally committed"},
      {"current on another slot",
       [](CommittedHost& h) {
         // The other slot is created so that the new link leads to a real directory; what is wrong
         // is then the slot and not a dangling link. The old link must go first, since symlink
         // fails when the name exists.
         mkdirMode(h.root + "/releases/11-0123456789abcdef", 0755);
         ::unlink((h.root + "/current").c_str());
         (void)::symlink("releases/11-0123456789abcdef", (h.root + "/current").c_str());
       },
       "candidate runtime transaction is not finally committed"},
      {"desired is not the active release",
       [](CommittedHost& h) {
         // The writer never publishes such a file; one edited in place is refused on reading.
         const std::string path = config::linuxRuntimeAttestationPath(&h.config);
         // The mode is read first so that the rewritten file keeps it. Masking with 07777 drops
         // the file type bits and leaves the permissions.
         struct stat st {};
         ::stat(path.c_str(), &st);
         Json a = sys::Decode(slurp(path)).value();
         a["desired"]["version"] = "1.2.4";
         put(path, sys::EncodeCompact(a), st.st_mode & 07777);
       },
       "installed candidate runtime is not attested"},
      {"another active host",
       [](CommittedHost& h) {
         // Active and desired agree with each other here, so the attestation is consistent in
         // itself; only its host hash differs from the one in the receipt.
         release::HostReleaseRecord other = h.record;
         other.SHA256 = std::string(64, '9');
         h.attest(other, other);
       },
       "installed candidate runtime is not attested"},
      {"a hold without its lease", edit([](Receipt& r) { r.HoldLeaseID = ""; }),
       "candidate startup hold receipt is incomplete"},
      {"an edited drop-in", [](CommittedHost&) { put(kDropIn, "edited\n", 0644); },
       "candidate hold environment changed before release", 12, "receipt written"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> got = inPrivateHost([&] {
      CommittedHost h;
      c.craft(h);
      // Taken after craft, so a receipt the case itself rewrote does not count as written by the
      // consume.
      const std::string before = slurp(h.receiptPath(kLifecycle));
      const std::string message = h.consume(c.sequence);
      return std::vector<std::string>{
          message, exists(kMarker) && exists(kDropIn) ? "hold in place" : "hold released",
          slurp(h.receiptPath(kLifecycle)) == before ? "receipt unchanged" : "receipt written"};
    });
    EXPECT_EQ(got, (std::vector<std::string>{c.message, "hold in place", c.receipt})) << c.name;
  }
}

}  // namespace
}  // namespace harbex::host
