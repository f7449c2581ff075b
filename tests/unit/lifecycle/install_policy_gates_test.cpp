/*
 * Exercises the native policy gates on a host staged at its real absolute paths, inside a private
 * mount namespace. Each test builds an uninstalled host with uninstalledHost, calls one gate
 * within inPrivateHost, and turns the outcome into strings; the assertions then run on those
 * strings outside. The preflight tests differ only in the lifecycle phase that was stored. The
 * hold test spoils one part of a complete binding at a time and then shows that the stored receipt
 * kept its bytes.
 */
#include "host/lifecycle/install_policy_gates.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "host/config/agent_config.hpp"
#include "host/policy/predecessor.hpp"
#include "sys/crypto.hpp"
#include "sys/json.hpp"
#include "uninstall/private_host.hpp"
#include "uninstall/uninstall_fixture.hpp"

namespace harbex::host {
namespace {

using namespace uninstall_testing;
using harbex::testing::canUsePrivateHost;
using harbex::testing::inPrivateHost;

// These exact bytes are both written as the configuration and hashed into the receipt, so the two
// agree only while they share this constant.
constexpr char kConfig[] = R"({"device_id":"device-1","device_token":"t"})";
constexpr char kSystemctl[] = "/var/lib/systemctl-not-found";
const std::string kGateBundle = std::string(64, 'b');

// A Standard host after an uninstall: no unit (systemd knows none), the configuration that was
// kept, and a lifecycle in `phase` whose receipt agrees with it.
StandardHost uninstalledHost(std::string_view phase) {
  ::setenv("HARBEX_SYSTEMCTL", kSystemctl, 1);
  // The variable is set before the host exists, so anything below that asks for systemctl finds
  // the stub path.
  StandardHost h;
  // Ignores its arguments and answers every query with not-found; it needs the execute bits to run
  // at all.
  put(kSystemctl, "#!/bin/sh\necho LoadState=not-found\n", 0755);
  put(h.config.Path, kConfig, 0600);
  // Read back from disk, so the file must be written first; value() makes a configuration that
  // does not load end the setup.
  h.config = config::LoadAgentConfig().value();
  uninstall::linuxPolicyUninstallPreservation r = h.receipt(kLifecycle, phase);
  r.ConfigSHA256 = sys::SHA256Hex(kConfig);
  // A recognisable value that the preflight test expects to find unchanged in the report.
  r.ScopeFingerprint = std::string(64, '5');
  h.store(r);
  h.point();
  return h;
}

class InstallPolicyGates : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so nothing is staged on the machine
    // itself.
    if (!canUsePrivateHost()) GTEST_SKIP() << "needs root for a private mount namespace";
  }
};

TEST_F(InstallPolicyGates, PreflightReportsTheUninstalledReceiptByteForByte) {
  const std::vector<std::string> got = inPrivateHost([] {
    StandardHost h = uninstalledHost("uninstalled");
    auto doc =
        policy::LinuxNativePolicyPreflight(true, lifecycle::uninstalledLinuxNativePolicyPending);
    // A failure returns one string instead of two, which the size check below turns into a
    // readable message.
    if (!doc) return std::vector<std::string>{doc.error().Message()};
    // The policy hash is taken from the stored receipt while the host still exists, rather than
    // written into the test.
    return std::vector<std::string>{sys::EncodeCompact(*doc), h.receipt().PolicySHA256};
  });
  ASSERT_EQ(got.size(), 2u) << got[0];
  const std::string& hash = got[1];
  // Both hashes are the receipt's own: at this boundary the preflight reports a policy that stays
  // as it is. The keys come out in alphabetical order.
  EXPECT_EQ(got[0], R"({"after_hash":")" + hash + R"(","before_hash":")" + hash +
                        R"(","config_path":"/var/lib/harbex/native-policy.json",)"
                        R"("device_epoch":"epoch-7","device_id":"device-1","schema":1,)"
                        R"("scope_fingerprint":")" +
                        std::string(64, '5') + R"(","status":"preserve_uninstalled_receipt"})");
}

TEST_F(InstallPolicyGates, PreflightRefusesALifecyclePastItsUninstalledBoundary) {
  const std::vector<std::string> got = inPrivateHost([] {
    // The returned host is not needed; the files it leaves are what the preflight reads.
    uninstalledHost("verified");
    auto doc =
        policy::LinuxNativePolicyPreflight(true, lifecycle::uninstalledLinuxNativePolicyPending);
    return std::vector<std::string>{doc ? sys::EncodeCompact(*doc) : doc.error().Message()};
  });
  EXPECT_EQ(got, std::vector<std::string>{
                     "native policy lifecycle is not at the uninstalled preflight boundary"});
}

// Refusals before anything is written: the hold needs a complete binding and an installer
// transaction that activated this very archive.
TEST_F(InstallPolicyGates, TheCandidateHoldRefusesAnIncompleteOrUnprovenBinding) {
  const std::vector<std::string> got = inPrivateHost([] {
    StandardHost h = uninstalledHost("uninstalled");
    uninstall::linuxPolicyUninstallPreservation r = h.receipt();
    // Sequence 12 is repeated in the options below, and the first attempt breaks just that
    // agreement.
    release::HostReleaseRecord candidate{12, "1.2.3", std::string(64, 'a'),
                                         "/usr/lib/harbex/releases/12/harbex-agent", ""};
    lifecycle::HostInstallOptions options;
    options.BundleSHA256 = kGateBundle;
    options.ReleaseSequence = 12;
    options.RuntimeTransactionRoot = "/opt/harbex";
    options.RuntimeTransactionHelper = "/opt/harbex/helper.py";
    options.RuntimeTransactionID = "12345678-1234-4234-8234-123456789abc";
    const std::string before = slurp(h.receiptPath(kLifecycle));
    std::vector<std::string> out;
    // Both arguments are taken by value, so each attempt works on its own copies and cannot affect
    // the next.
    const auto attempt = [&](lifecycle::HostInstallOptions o,
                             uninstall::linuxPolicyUninstallPreservation receipt) {
      uninstall::linuxPolicyReinstallDirectories dirs{h.dir(), {}, {}};
      auto held = installLinuxNativePolicyUninstallCandidateHold(h.config, dirs, receipt, false,
                                                                 candidate, o);
      out.push_back(held ? "ok" : held.error().Message());
    };
    lifecycle::HostInstallOptions other_sequence = options;
    // 13 against the candidate's 12: two valid numbers that do not belong together.
    other_sequence.ReleaseSequence = 13;
    attempt(other_sequence, r);
    lifecycle::HostInstallOptions no_digest = options;
    // Three characters where a SHA-256 digest has 64.
    no_digest.BundleSHA256 = "abc";
    attempt(no_digest, r);
    uninstall::linuxPolicyUninstallPreservation verified = r;
    // Only the receipt in memory changes; the stored one still says "uninstalled".
    verified.Phase = "verified";
    attempt(options, verified);
    // No installer transaction at the root: nothing proves the archive.
    attempt(options, r);
    // Compared once after all four attempts, so a write by any of them would show.
    out.push_back(slurp(h.receiptPath(kLifecycle)) == before ? "receipt unchanged"
                                                             : "receipt changed");
    return out;
  });
  // The different fourth message matters: it shows the unspoiled binding counts as complete, so
  // each of the first three refusals comes from its single change.
  EXPECT_EQ(
      got, (std::vector<std::string>{"candidate startup hold binding is incomplete",
                                     "candidate startup hold binding is incomplete",
                                     "candidate startup hold binding is incomplete",
                                     "candidate startup hold is not bound to the activated archive",
                                     "receipt unchanged"}));
}

}  // namespace
}  // namespace harbex::host
